/*
 * For test executables that draw with Mesa under LeakSanitizer: Mesa unloads
 * its driver when the display is terminated, and a few bytes it allocated
 * while compiling shaders are then reported as leaked, from a module no
 * longer mapped. Registered once (KX_KEEP_MESA_DRIVER_LOADED), this loads the
 * driver before the tests and marks it never to be unloaded, so those bytes
 * stay reachable from it.
 */
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <fstream>
#include <string>

namespace kxgl {

class KeepMesaDriverLoaded : public ::testing::Environment {
public:
    void SetUp() override
    {
        EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
            return;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        for (int guard = 0; guard < 100000 && std::getline(maps, line); guard++) {
            const size_t slash = line.find('/');
            if (slash != std::string::npos && line.find("_dri.so") != std::string::npos)
                dlopen(line.c_str() + slash, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        eglTerminate(display);
    }
};

}  // namespace kxgl

/* In one source file of the executable. */
#define KX_KEEP_MESA_DRIVER_LOADED()                                     \
    [[maybe_unused]] static const ::testing::Environment *const g_keep_mesa_driver = \
        ::testing::AddGlobalTestEnvironment(new kxgl::KeepMesaDriverLoaded)
