#pragma once
// The two visitors every record text is built from. A record lists its keyed
// members once, in text order, as calls on a visitor; the writer appends each
// member, the reader updates it from a parsed text. The call names the value
// form: i 32-bit integer, f single precision, d double, d1 double held at
// single precision, b flag, e one-byte code written as its number.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "workflow/parameter_text.h"

namespace tarvik {

class ParameterFieldWriter {
public:
    void i(std::string_view key, std::int32_t value) { out_.add_int(key, value); }
    void f(std::string_view key, float value) { out_.add_float(key, value); }
    void d(std::string_view key, double value) { out_.add_double(key, value); }
    void d1(std::string_view key, double value) { out_.add_double(key, value); }
    void b(std::string_view key, bool value) { out_.add_bool(key, value); }
    void e(std::string_view key, std::uint8_t value) { out_.add_int(key, value); }
    ParameterTextWriter& out() { return out_; }
    const std::string& text() const { return out_.text(); }

private:
    ParameterTextWriter out_;
};

// The member's current value is the fallback of every read, so a missing or
// unusable key leaves it unchanged.
class ParameterFieldReader {
public:
    explicit ParameterFieldReader(const ParameterMap& map) : map_(map) {}
    static double single_range(double read, double kept)
    {
        return std::fabs(read) <= static_cast<double>(std::numeric_limits<float>::max()) ? read : kept;
    }
    void i(std::string_view key, std::int32_t& value) { value = parameter_int(map_, key, value); }
    // A value beyond the single-precision range keeps the record's value.
    void f(std::string_view key, float& value)
    {
        value = static_cast<float>(single_range(parameter_double(map_, key, static_cast<double>(value)), value));
    }
    void d(std::string_view key, double& value) { value = parameter_double(map_, key, value); }
    void d1(std::string_view key, double& value)
    {
        value = static_cast<double>(static_cast<float>(single_range(parameter_double(map_, key, value), value)));
    }
    void b(std::string_view key, bool& value) { value = parameter_bool(map_, key, value); }
    // Codes held in one byte keep the low 8 bits of the integer read (258 -> 2).
    void e(std::string_view key, std::uint8_t& value)
    {
        value = static_cast<std::uint8_t>(static_cast<std::uint32_t>(parameter_int(map_, key, value)) & 0xFFu);
    }
    const ParameterMap& map() const { return map_; }

private:
    const ParameterMap& map_;
};

} // namespace tarvik
