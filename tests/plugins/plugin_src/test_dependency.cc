// A library a test plug-in links against, shipped in its package's lib/.
extern "C" __attribute__((visibility("default"))) int tarvik_test_dependency_value() { return 42; }
