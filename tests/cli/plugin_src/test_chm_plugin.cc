// A CHM plug-in library for the loader and tool tests. Compile definitions
// choose what the library exports:
//   TEST_PLUGIN_REGISTER  the registration export
//   TEST_PLUGIN_ABI       the ABI version it declares (absent: no version symbol)
//   TEST_PLUGIN_EXTRA_ID  one more id the registration adds, to show it ran
// Its algorithms use only the header-inline parts of the CHM interface, plus
// Registry::add, which the loading program provides.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "canopy/chm_algorithm.h"
#include "canopy/chm_registry.h"

namespace {

using namespace tarvik::chm;

// Every cell that receives a point reads `value`; the others stay NoData.
class MarkAlgorithm : public Algorithm {
public:
    MarkAlgorithm(std::string id, float value) : id_(std::move(id)), value_(value) {}
    std::string id() override { return id_; }
    std::string name() override { return "Test plug-in " + id_; }
    bool capability() const override { return true; }
    void begin(const Context& context) override {
        grid_.resolution = context.resolution;
        grid_.inverse_resolution = 1.0 / context.resolution;
        grid_.origin_x = context.min_x;
        grid_.origin_y = context.min_y;
        grid_.cols = static_cast<std::int32_t>(std::max(1.0, std::ceil((context.max_x - context.min_x) / context.resolution)));
        grid_.rows = static_cast<std::int32_t>(std::max(1.0, std::ceil((context.max_y - context.min_y) / context.resolution)));
        grid_.cells.assign(static_cast<std::size_t>(grid_.cols) * static_cast<std::size_t>(grid_.rows), kNoData);
    }
    void add(const Point& p) override {
        const std::int64_t index = chm_cell_index(grid_, p.x, p.y);
        if (index >= 0) grid_.cells[static_cast<std::size_t>(index)] = value_;
    }
    ChmResult finish() override {
        ChmResult r;
        r.cols = grid_.cols;
        r.rows = grid_.rows;
        r.origin_x = grid_.origin_x;
        r.origin_y = grid_.origin_y;
        r.resolution = grid_.resolution;
        r.cells = std::move(grid_.cells);
        r.algorithm_id = id_;
        r.backend = "test-plugin";
        r.description = "Cells with points read " + std::to_string(static_cast<int>(value_));
        return r;
    }

private:
    std::string id_;
    float value_;
    Grid grid_;
};

} // namespace

#ifdef TEST_PLUGIN_ABI
extern "C" __attribute__((visibility("default"))) const std::int32_t tarvik_chm_plugin_abi_version = TEST_PLUGIN_ABI;
#endif

#ifdef TEST_PLUGIN_REGISTER
extern "C" __attribute__((visibility("default"))) void tarvik_register_chm_plugins(Registry* registry) {
    registry->add("test-const", [] { return std::unique_ptr<Algorithm>(new MarkAlgorithm("test-const", 42.0f)); });
    registry->add("p2r", [] { return std::unique_ptr<Algorithm>(new MarkAlgorithm("p2r", 777.0f)); });
#ifdef TEST_PLUGIN_EXTRA_ID
    registry->add(TEST_PLUGIN_EXTRA_ID, [] { return std::unique_ptr<Algorithm>(new MarkAlgorithm(TEST_PLUGIN_EXTRA_ID, 1.0f)); });
#endif
}
#endif
