// A tree-segmentation plug-in for the loader tests: its metadata, chosen by
// PLUGIN_VARIANT, so one source gives several libraries; they all take their
// run from test_tree_run.cc (compiled once for all of them).

#if PLUGIN_VARIANT == 1
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.tree\",\"name\":\"Test trees\",\"version\":\"2.0\"}"
#elif PLUGIN_VARIANT == 2 // the same id as the first
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.tree\",\"name\":\"Second trees\",\"version\":\"3.0\"}"
#else // no version
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.bare\",\"name\":\"Bare trees\"}"
#endif

extern "C" __attribute__((visibility("default"))) const char* tarvik_tree_plugin_metadata_v1()
{
    return PLUGIN_METADATA;
}
