// What the C++ runtime linked into pbxdriver.dll keeps for the life of the
// module, given back when the host unloads it.
//
// libstdc++ reserves a pool at load for exceptions thrown when the heap is
// exhausted (about 18 KiB on 32-bit) and never frees it: a host that loads
// and unloads the driver would lose that much with every cycle. The runtime's
// own release function frees it; static objects of the module are destroyed
// when the module is unloaded (and at process exit), after every call of Run
// has returned, so no exception can be under way.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

struct RuntimeRelease {
    ~RuntimeRelease() { __gnu_cxx::__freeres(); }
};
RuntimeRelease runtimeRelease;

}  // namespace
