/*
 * Included first into every file that builds against the framework: the
 * player's records carry fields that stock framework headers lack, so
 * compiling against Debian's unpatched libav* headers must fail here.
 */
#ifndef KXFFMPEG_GUARD_H
#define KXFFMPEG_GUARD_H
#include "libavutil/version.h"
#ifndef KXFFMPEG_PATCHED
#error "not the kxffmpeg framework headers: build against framework/build.sh's tree"
#endif
#endif
