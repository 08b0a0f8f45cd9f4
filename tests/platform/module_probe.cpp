// A tiny module that only the loader's tests load.
extern "C" int velmora_test_probe_answer() { return 42; }
