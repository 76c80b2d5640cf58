// A processing plug-in for the loader and run tests: its metadata.
// PLUGIN_VARIANT chooses it, so one source gives several libraries; all but
// tarvik_test_plugin_no_run take their run from test_processing_run.cc
// (compiled once for all of them).

#define SAMPLE_PARAMETERS                                                                                          \
    "\"parameters\":[{\"name\":\"origin_x\",\"type\":\"double\"},{\"name\":\"origin_y\",\"type\":\"double\"}," \
    "{\"name\":\"cell\",\"label\":\"Cell size\",\"type\":\"double\",\"default\":2},"                          \
    "{\"name\":\"note\",\"default\":\"hello\"}]"
#if PLUGIN_VARIANT == 1 // sample
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.sample\",\"name\":\"Sample\",\"version\":\"1.0\",\"placement\":\"new_tool\"," \
    "\"description\":\"Writes a small test raster.\",\"modes\":{\"standalone\":true,\"tarvikflow\":true}," SAMPLE_PARAMETERS "}"
#elif PLUGIN_VARIANT == 2 // same library, another id
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.other\",\"name\":\"Other\",\"version\":\"1.0\"}"
#elif PLUGIN_VARIANT == 3 // an extension that needs a point cloud
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.extension\",\"name\":\"Extension\",\"version\":\"0.3\","             \
    "\"placement\":\"extension\",\"inputs\":[\"Point_Cloud\"],\"description\":\"Extends a tool.\","          \
    "\"modes\":{\"standalone\":true}}"
#elif PLUGIN_VARIANT == 4 // no modes; a placement that is not exactly "extension"
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.quiet\",\"name\":\"Quiet\",\"version\":\"1\",\"placement\":\"Extension\"}"
#elif PLUGIN_VARIANT == 5 // needs a library of its package
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.needsdep\",\"name\":\"Needs dep\",\"version\":\"1.0\"}"
#elif PLUGIN_VARIANT == 6 // interface 1 numbers
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":1,\"id\":\"com.example.old\",\"name\":\"Old\",\"version\":\"1.0\"}"
#elif PLUGIN_VARIANT == 7 // the sample's run under a name that climbs out of any folder
#define PLUGIN_METADATA                                                                                            \
    "{\"abi\":2,\"id\":\"com.example.climber\",\"name\":\"../../evil\",\"version\":\"1.0\","                 \
    "\"placement\":\"new_tool\",\"modes\":{\"standalone\":true,\"tarvikflow\":true}}"
#endif

#ifdef PLUGIN_NEEDS_DEPENDENCY
extern "C" int tarvik_test_dependency_value();
#endif

namespace {

const char kMetadata[] = PLUGIN_METADATA;

} // namespace

extern "C" __attribute__((visibility("default"))) const char* tarvik_processing_plugin_metadata_v2()
{
#ifdef PLUGIN_NEEDS_DEPENDENCY
    if (tarvik_test_dependency_value() != 42)
        return "{}";
#endif
    return kMetadata;
}
