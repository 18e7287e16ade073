/*
 * The command line of kxplay: what to play and how.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace kxplay {

// One "--format k=v" style option, for zuqmp_set_option.
struct CategoryOption {
    int category = 0;
    std::string key;
    std::string value;
};

// A PNG of the picture shown once playback reaches a position.
struct SnapshotRequest {
    int64_t at_ms = 0;
    std::string path;
};

// A seek requested once playback has run for a while.
struct TimedSeek {
    int64_t after_ms = 0;   // wall-clock time since prepared
    int64_t to_ms = 0;      // target position
};

struct PlayOptions {
    std::string source;
    std::vector<CategoryOption> options;   // in command-line order
    bool json = false;
    bool no_status = false;
    int verbosity = 0;                     // -v: engine log lines on stderr
    int64_t seek_ms = -1;                  // seek once prepared
    std::vector<TimedSeek> timed_seeks;
    bool accurate_seek = false;
    bool rate_set = false;
    float rate = 1.0f;
    bool volume_set = false;
    float volume = 1.0f;
    int loop = 1;                          // plays; 0 forever
    int64_t stop_after_ms = -1;            // wall-clock time since prepared, or of preparing
    int64_t pause_at_ms = -1;              // wall-clock time since prepared
    int64_t pause_for_ms = 1000;
    std::string wav_path;
    std::vector<SnapshotRequest> snapshots;
    bool convert_overlays = false;         // overlays in the asked format
    bool sync_probe = false;               // report beeps and flashes at the sinks
    int64_t status_interval_ms = 1000;     // --json status cadence
};

// Parses argv. 0: run with *out; 1: help was printed, exit 0; negative: *error
// holds a one-line message, exit 2.
int parse_args(int argc, char **argv, PlayOptions *out, std::string *error);

void print_usage(FILE *to);

}  // namespace kxplay
