#pragma once
// Robust 2D orientation and in-circle predicates with adaptive exact arithmetic
// (Shewchuk's filters followed by exact expansion stages). Every function here
// needs strict IEEE double arithmetic: no contraction into fused multiply-add and
// no reassociation, or the error-free transformations stop being exact.

#include <cmath>

namespace tarvik {

struct PredicateConstants {
    double epsilon = 0.0;
    double splitter = 0.0;
    double result_bound = 0.0;
    double orientation_bound_a = 0.0;
    double orientation_bound_b = 0.0;
    double orientation_bound_c = 0.0;
    double in_circle_bound_a = 0.0;
    double in_circle_bound_b = 0.0;
    double in_circle_bound_c = 0.0;
};

// Computes the constants once per process (thread-safe); later calls do nothing.
void init_predicate_constants();

// The constants as computed; all zero before init_predicate_constants ran.
const PredicateConstants& predicate_constants();

namespace detail {
// Read by the inline filters; written once by init_predicate_constants.
extern double orientation_filter_bound;
extern double in_circle_filter_bound;
} // namespace detail

// Exact stages of the orientation test, given the filter's detsum.
double orientation_2d_adaptive(double ax, double ay, double bx, double by, double cx, double cy,
                               double detsum);

// Exact stages of the in-circle test, given the filter's permanent.
double in_circle_adaptive(double ax, double ay, double bx, double by, double cx, double cy,
                          double dx, double dy, double permanent);

// Positive when (a, b, c) run counter-clockwise, negative when clockwise, exactly 0
// when collinear. Only the sign is meaningful.
inline double orientation_2d(double ax, double ay, double bx, double by, double cx, double cy)
{
    const double detleft = (ax - cx) * (by - cy);
    const double detright = (ay - cy) * (bx - cx);
    const double det = detleft - detright;
    double detsum;
    if (detleft > 0.0) {
        if (detright <= 0.0) return det;
        detsum = detleft + detright;
    } else if (detleft < 0.0) {
        if (detright >= 0.0) return det;
        detsum = -detleft - detright;
    } else {
        return det;
    }
    const double errbound = detail::orientation_filter_bound * detsum;
    if (det >= errbound || -det >= errbound) return det;
    return orientation_2d_adaptive(ax, ay, bx, by, cx, cy, detsum);
}

// Positive when d lies inside the circle through counter-clockwise (a, b, c),
// negative outside, exactly 0 when the four points are cocircular; the sign flips
// when (a, b, c) run clockwise.
inline double in_circle(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                        double dy)
{
    const double adx = ax - dx;
    const double bdx = bx - dx;
    const double cdx = cx - dx;
    const double ady = ay - dy;
    const double bdy = by - dy;
    const double cdy = cy - dy;

    const double bdxcdy = bdx * cdy;
    const double cdxbdy = cdx * bdy;
    const double alift = adx * adx + ady * ady;
    const double cdxady = cdx * ady;
    const double adxcdy = adx * cdy;
    const double blift = bdx * bdx + bdy * bdy;
    const double adxbdy = adx * bdy;
    const double bdxady = bdx * ady;
    const double clift = cdx * cdx + cdy * cdy;

    const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    // fabs differs from a compare-and-negate only in the sign of a zero, which
    // no comparison below can see; it needs no branch.
    const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift
                           + (std::fabs(cdxady) + std::fabs(adxcdy)) * blift
                           + (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    const double errbound = detail::in_circle_filter_bound * permanent;
    if (det > errbound || -det > errbound) return det;
    return in_circle_adaptive(ax, ay, bx, by, cx, cy, dx, dy, permanent);
}

// Point-record forms: any record with double members x and y.
template <class P>
inline double orientation_2d(const P& a, const P& b, const P& c)
{
    return orientation_2d(a.x, a.y, b.x, b.y, c.x, c.y);
}

template <class P>
inline double in_circle(const P& a, const P& b, const P& c, const P& d)
{
    return in_circle(a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y);
}

// h = e + f for nonoverlapping expansions ordered by increasing magnitude; zero
// components are dropped. h must not alias e or f. Returns the length of h.
int expansion_sum(int elen, const double* e, int flen, const double* f, double* h);

// h = e * b, zero components dropped. Returns the length of h.
int expansion_scale(int elen, const double* e, double b, double* h);

} // namespace tarvik
