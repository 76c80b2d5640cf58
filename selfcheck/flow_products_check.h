#pragma once
// The "--flow-products-check" self-check: every workflow tool whose product
// the processing report reads writes it where the report looks, the products
// read back, and the report built from them shows the right sections and
// numbers. No engine runs: small hand-made results are placed in the scene
// and written by the workflow run's own product writers.

#include <QString>

#include <filesystem>
#include <map>
#include <string>

namespace tarvik {

class TarvikMainWindow;

// The folder of the sample project whose clouds the sample and census
// assertions copy their header from: "Tarvik Sample Project" in the user's
// Documents folder. Where it does not exist those assertions are skipped.
QString tarvikFlowProductsSampleRoot();

// Point counts by class from a census text ("class,count,pct" and one line
// per class): the header line is skipped, lines without two commas are
// ignored, and a line whose class or count is no decimal number is ignored
// too.
std::map<int, unsigned long long> tarvikFlowProductsCensusCounts(const std::string& text);

// Runs the check with `outputFolder` (created) as the project folder and
// writes "flow_products_results.txt" there. False when the result file cannot
// be written, else true when no assertion failed.
bool tarvikRunFlowProductsCheck(TarvikMainWindow& window, const QString& outputFolder);

} // namespace tarvik
