#include "cli/cli_length_units.h"

#include "cli/console_output.h"

namespace tarvik {

void cli_say_lengths(const LengthConversion& c) {
    // A file in metres with lengths in metres needs no word.
    if (c.worth_saying())
        cli_write_stderr("Length units: " + c.describe() + "\n");
}

LengthConversion cli_las_lengths(const std::filesystem::path& las, LengthUnits given) {
    const LengthConversion c = las_length_conversion(las, given);
    cli_say_lengths(c);
    return c;
}

LengthConversion cli_crs_lengths(const std::string& crs_text, LengthUnits given) {
    const LengthConversion c = crs_length_conversion(crs_text, given);
    cli_say_lengths(c);
    return c;
}

} // namespace tarvik
