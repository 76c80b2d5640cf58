#include "modelling/table.h"
#include "runtime/platform.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale.h>

namespace tarvik_aba {

namespace {

// Qt sets the user's LC_NUMERIC on Linux, so a plain strtod would read "12,5"
// under a decimal-comma locale; a private "C" locale keeps the point.
locale_t c_numeric_locale()
{
    static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool parse_number_prefix(const std::string& text, double& value, std::size_t& consumed)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const locale_t loc = c_numeric_locale();
    const double v = loc ? strtod_l(begin, &end, loc) : std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
        return false;
    value = v;
    consumed = static_cast<std::size_t>(end - begin);
    return true;
}

int Table::column_index(const std::string& name) const
{
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name)
            return static_cast<int>(i);
    return -1;
}

double Table::number_at(std::size_t row, int column) const
{
    if (column < 0 || row >= rows.size())
        return 0.0;
    const auto& cells = rows[row];
    if (static_cast<std::size_t>(column) >= cells.size())
        return 0.0;
    const std::string& cell = cells[static_cast<std::size_t>(column)];
    if (cell.empty())
        return 0.0;
    double v = 0.0;
    std::size_t used = 0;
    if (!parse_number_prefix(cell, v, used))
        return 0.0;
    return v;
}

bool Table::try_number(std::size_t row, int column, double& value) const
{
    if (column < 0 || row >= rows.size())
        return false;
    const auto& cells = rows[row];
    if (static_cast<std::size_t>(column) >= cells.size())
        return false;
    const std::string& cell = cells[static_cast<std::size_t>(column)];
    double v = 0.0;
    std::size_t used = 0;
    if (!parse_number_prefix(cell, v, used))
        return false;
    for (std::size_t i = used; i < cell.size(); ++i)
        if (!is_c_space(cell[i]))
            return false;
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

std::vector<std::string> split_csv_line(const std::string& line)
{
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted) {
            if (c == '"')
                quoted = true;
            else if (c == ',') {
                fields.push_back(std::move(current));
                current.clear();
            } else
                current.push_back(c);
        } else if (c != '"') {
            current.push_back(c);
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            current.push_back('"');
            ++i;
        } else {
            quoted = false;
        }
    }
    fields.push_back(std::move(current));
    return fields;
}

bool load_csv_table(const std::filesystem::path& path, Table& table, std::string& error)
{
    if (!tarvik::check_regular_input(path, &error))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Could not open " + path.string();
        return false;
    }
    table.columns.clear();
    table.rows.clear();
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first && line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
            static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF)
            line.erase(0, 3);
        if (first) {
            table.columns = split_csv_line(line);
            first = false;
            continue;
        }
        if (line.empty())
            continue;
        table.rows.push_back(split_csv_line(line));
    }
    if (in.bad() || table.columns.empty()) {
        if (in.bad()) {
            table.columns.clear();
            table.rows.clear();
        }
        error = "Empty or unreadable CSV: " + path.string();
        return false;
    }
    return true;
}

} // namespace tarvik_aba
