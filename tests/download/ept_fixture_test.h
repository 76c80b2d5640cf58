/*
 * Serves an on-disk EPT dataset and a coverage list over a local fake HTTP server, so that
 * download tests run without a network. The dataset is built in suite setup and held in static
 * members; each test gets its own server and coverage bytes, with the page cache, dataset list and
 * cached list file cleared first. A test usually calls useCoverage with features from featureA,
 * which points the mirror settings at this server, and then runs the code under test. Requests go
 * to the handler set by serveFixture, which tries the test's override, then the coverage path,
 * then the fixture's files.
 */
#pragma once
// The test base that serves the EPT fixture (built once per program from a
// copy of MixedConifer.laz) and a coverage list from one FakeHttpServer.

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <functional>

#include "download/ept_fixture.h"
#include "download/ept_index.h"
#include "support/fake_http_server.h"
#include "download/usgs3dep_datasets.h"
#include "support/test_support.h"

namespace tarvik {

using test::FakeHttpServer;
using test::FakeResponse;

// The EPT fixture, built once for the program from a copy of MixedConifer.laz.
class EptFixtureTest : public ::testing::Test {
protected:
    // Googletest runs this before the first test of a suite. If the sample file is absent, or the
    // build fails, fixture_ stays null, and SetUp tests for that before anything dereferences it.
    static void SetUpTestSuite()
    {
        const std::filesystem::path source = test::shared_data_file("MixedConifer.laz");
        if (source.empty())
            return;
        work_ = new test::TempDir;
        std::filesystem::copy_file(source, work_->path() / "MixedConifer.laz");
        std::filesystem::create_directories(work_->path() / "cells");
        fixture_ = new test::EptFixture;
        std::string error;
        if (!test::buildEptFixture(work_->path() / "MixedConifer.laz", work_->path() / "cells",
                                   QStringLiteral("DatasetA_2020"), *fixture_, error)) {
            ADD_FAILURE() << error;
            delete fixture_;
            fixture_ = nullptr;
        }
    }
    // Both pointers go back to null so that a later suite sharing these statics starts from a
    // clean state. Deleting null is harmless when setup returned early.
    static void TearDownTestSuite()
    {
        delete fixture_;
        fixture_ = nullptr;
        delete work_;
        work_ = nullptr;
    }
    void SetUp() override
    {
        if (!fixture_)
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        eptClearPageCache();
        usgs3depResetDatasets();
        QFile::remove(usgs3depDatasetCachePath());
        serveFixture();
    }
    // Googletest calls this after a skipped SetUp too, so it must not touch fixture_. Removing the
    // group key drops the mirror settings stored beneath it.
    void TearDown() override
    {
        QSettings().remove(QStringLiteral("usgs3dep"));
        usgs3depResetDatasets();
    }
    // Serves the fixture's files and the coverage list; `override` answers first.
    void serveFixture(std::function<bool(const QByteArray&, int, FakeResponse&)> override = {})
    {
        // The handler holds `this` and a copy of `override`, and reads coverage_ at request time,
        // so useCoverage may be called before or after serveFixture.
        server_.respond = [this, override](const QByteArray& path, int hit) {
            FakeResponse r;
            if (override && override(path, hit, r))
                return r;
            if (path == "/coverage.geojson")
                return FakeResponse{200, coverage_};
            const auto it = fixture_->files.constFind(path);
            return it == fixture_->files.constEnd() ? FakeResponse{404, "no such file"}
                                                    : FakeResponse{200, it.value()};
        };
    }
    QString eptBase() const { return server_.base() + QStringLiteral("/DatasetA_2020/"); }
    EptMeta meta() const
    {
        EptMeta m;
        std::copy(fixture_->bounds, fixture_->bounds + 6, m.bounds);
        m.srs = fixture_->srsWkt;
        return m;
    }
    // The six bounds hold the minimum x, y, z and then the maximum x, y, z; indices 2 and 5 are
    // skipped to leave a flat box.
    std::array<double, 4> everything() const
    {
        return {fixture_->bounds[0], fixture_->bounds[1], fixture_->bounds[3], fixture_->bounds[4]};
    }
    void useCoverage(const QList<QByteArray>& features)
    {
        coverage_ = test::coverageList(features);
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror1"), server_.base() + QStringLiteral("/coverage.geojson"));
        // The default handler has no entry for the second and third mirrors, so they answer 404
        // unless an override or a fixture file supplies them.
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror2"), server_.base() + QStringLiteral("/m2.geojson"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror3"), server_.base() + QStringLiteral("/m3.geojson"));
    }
    // A non-empty `folder` makes the URL point somewhere other than the dataset's name suggests;
    // the point count and outline stay those of the fixture.
    QByteArray featureA(const QString& name = QStringLiteral("DatasetA_2020"), const QString& folder = {}) const
    {
        return test::coverageFeature(name, server_.base() + QLatin1Char('/') +
                                               (folder.isEmpty() ? QStringLiteral("DatasetA_2020") : folder) +
                                               QStringLiteral("/ept.json"),
                                     static_cast<qint64>(fixture_->points.size()), fixture_->lonLatOutline);
    }
    std::array<double, 4> outlineBox() const
    {
        // The box starts inside out, so the first point replaces all four sides. The order is
        // west, south, east, north.
        std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
        for (const QPointF& p : fixture_->lonLatOutline) {
            b[0] = std::min(b[0], p.x());
            b[1] = std::min(b[1], p.y());
            b[2] = std::max(b[2], p.x());
            b[3] = std::max(b[3], p.y());
        }
        return b;
    }

    static inline test::TempDir* work_ = nullptr;
    static inline test::EptFixture* fixture_ = nullptr;
    FakeHttpServer server_;
    QByteArray coverage_;
};


} // namespace tarvik
