// Helpers of the property and selection tests: a session set up by hand over
// a generated file (input opened and probed, no read thread), and a count of
// the process's threads by name.
#pragma once

#include <string>

#include "engine/ff_session.h"
#include "read_support.h"

namespace kxprops {

// A player over the headless pipeline whose session holds the opened and
// probed input of a generated file, every stream discarded, no stream open
// and no thread running; prepared as asked. The player closes the session
// (and every stream opened meanwhile) when it goes.
class OpenedSession {
public:
    explicit OpenedSession(const std::string &file, bool prepared = true,
                           kxtest::HeadlessOptions options = {});
    FFPlayer *ffp() const { return engine_.ffp(); }
    PlaybackSession *is() const { return engine_.ffp()->is; }
    AVFormatContext *ic() const { return engine_.ffp()->is->ic; }
    kxtest::HeadlessRecord &record() const { return *engine_.record; }

private:
    kxread::Engine engine_;
};

// Threads of this process whose OS name is name.
int threads_named(const std::string &name);
// The same once the count has reached expected (a new thread names itself
// after it starts) and stayed there a moment, or after a bounded wait.
int settled_threads_named(const std::string &name, int expected);

}  // namespace kxprops
