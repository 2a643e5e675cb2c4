// A driver library that lacks one function (ZT_OMIT, its index in the
// binding's order): the binding must refuse it.
#include <cstdint>

// The __asm__ label gives the exported C symbol the label's name rather than a0…a12, and the
// second line defines that function with the given body; the index argument only records the
// slot's position in the binding's order.
#define ZT_STUB(index, decl, label, body) \
  extern "C" __attribute__((visibility("default"))) decl __asm__(label); \
  decl body

#if ZT_OMIT != 0
// Each stub is built unless ZT_OMIT equals its index, so ZT_OMIT=3 leaves out _GetNextDevice. An
// undefined ZT_OMIT counts as 0 in #if and drops this first one. The stub returns handle 1 so
// callers get a non-null handle.
ZT_STUB(0, void* a0(), "_InitializeDriver", { return reinterpret_cast<void*>(1); })
#endif
#if ZT_OMIT != 1
ZT_STUB(1, void a1(void*), "_ShutdownDriver", {})
#endif
#if ZT_OMIT != 2
ZT_STUB(2, bool a2(void*), "_StartScanning", { return true; })
#endif
#if ZT_OMIT != 3
ZT_STUB(3, bool a3(void*, char*, char*, int32_t*), "_GetNextDevice", { return false; })
#endif
#if ZT_OMIT != 4
ZT_STUB(4, void a4(void*), "_StopScanning", {})
#endif
#if ZT_OMIT != 5
ZT_STUB(5, void a5(void*, const char*), "_Connect", {})
#endif
#if ZT_OMIT != 6
ZT_STUB(6, int32_t a6(void*), "_IsConnected", { return -1; })
#endif
#if ZT_OMIT != 7
ZT_STUB(7, void a7(void*), "_Disconnect", {})
#endif
#if ZT_OMIT != 8
ZT_STUB(8, bool a8(void*, char*), "_GetDeviceName", { return false; })
#endif
#if ZT_OMIT != 9
ZT_STUB(9, void a9(void*), "_Discover", {})
#endif
#if ZT_OMIT != 10
ZT_STUB(10, int32_t a10(void*), "_IsDiscovered", { return -1; })
#endif
#if ZT_OMIT != 11
ZT_STUB(11, int32_t a11(void*, uint8_t*), "_Read", { return -1; })
#endif
#if ZT_OMIT != 12
ZT_STUB(12, bool a12(void*, const uint8_t*, int32_t), "_Write", { return false; })
#endif
