/*
 * Turns the command line into a PlayOptions for the driver, or into a one-line message for main.
 * parse_args walks argv once: it first settles whether an argument carries a value, using
 * kValueFlags, then a chain of comparisons checks the value and stores it. Numbers and times go
 * through parse_number and parse_seconds_ms, which refuse trailing text and leave the target
 * untouched on failure. Results gather in a local object, so the caller's options change only when
 * the whole line is accepted.
 */
#include "kxplay_args.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ff_player.h"

namespace kxplay {

namespace {

// Nothing ties this text to the parser: a new flag needs a line here, a branch in parse_args and,
// when it takes a value, an entry in kValueFlags.
const char kUsage[] =
    "usage: kxplay [options] <file or URL>\n"
    "\n"
    "Plays a source in real time on a headless audio and video output.\n"
    "\n"
    "Output:\n"
    "  --json                one JSON object per event and per second of status\n"
    "  --no-status           no status line on a terminal\n"
    "  -v, --verbose         engine log lines on stderr (twice: debug)\n"
    "Options by category (repeatable):\n"
    "  --format k=v  --codec k=v  --player k=v  --sws k=v  --swr k=v\n"
    "Playback:\n"
    "  --seek SEC            seek there once prepared\n"
    "  --seek-at AFTER:SEC   seek to SEC once playback has run AFTER seconds (repeatable)\n"
    "  --accurate-seek       land seeks on the exact position\n"
    "  --rate R              playback rate (0.5 to 2)\n"
    "  --volume V            volume of the sound played, both channels (0 to 1)\n"
    "  --loop N              play N times (0: forever)\n"
    "  --stop-after SEC      stop after SEC seconds of playback, or of opening when it takes that long\n"
    "  --pause-at SEC        pause after SEC seconds of playback ...\n"
    "  --pause-for SEC       ... for SEC seconds (default 1)\n"
    "Files:\n"
    "  --wav FILE            write the played audio to a WAV file\n"
    "  --png SEC:FILE        write a PNG of the picture shown at position SEC (repeatable)\n"
    "Measurement:\n"
    "  --convert-overlays    overlays in the player's \"overlay-format\" (converted)\n"
    "  --sync-probe          report beeps reaching the audio sink and flashes shown\n"
    "  --status-interval MS  status cadence of --json (default 1000)\n"
    "  -h, --help            this text\n";

bool parse_number(const std::string &text, double *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would make a good
    // number fail.
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // *end catches trailing text, as in "1.5x". "1e999" is refused through errno, while "inf" and
    // "nan" parse without an error and need isfinite.
    if (errno || !end || *end || !isfinite(v))
        return false;
    *out = v;
    return true;
}

// Rounds to the nearest millisecond: "0.0416" gives 41.6 and so 42. Negative times are refused,
// which keeps -1 free to mean "not set" in PlayOptions, and the 1e9 limit keeps the product far
// inside int64_t.
bool parse_seconds_ms(const std::string &text, int64_t *out_ms)
{
    double v;
    if (!parse_number(text, &v) || v < 0 || v > 1e9)
        return false;
    *out_ms = static_cast<int64_t>(llround(v * 1000));
    return true;
}

// Returns 0 for any other flag. parse_args uses the result as a condition, so this relies on no
// category constant being 0.
int category_of(const std::string &flag)
{
    if (flag == "--format") return FFP_OPT_CATEGORY_FORMAT;
    if (flag == "--codec")  return FFP_OPT_CATEGORY_CODEC;
    if (flag == "--sws")    return FFP_OPT_CATEGORY_SWS;
    if (flag == "--player") return FFP_OPT_CATEGORY_PLAYER;
    if (flag == "--swr")    return FFP_OPT_CATEGORY_SWR;
    return 0;
}

// Flags that take a value.
const char *const kValueFlags[] = {
    "--format", "--codec", "--player", "--sws", "--swr", "--seek", "--seek-at", "--rate",
    "--volume", "--loop", "--stop-after", "--pause-at", "--pause-for", "--wav", "--png",
    "--status-interval",
};

bool takes_value(const std::string &flag)
{
    for (const char *f : kValueFlags)
        if (flag == f)
            return true;
    return false;
}

}  // namespace

void print_usage(FILE *to)
{
    fputs(kUsage, to);
}

int parse_args(int argc, char **argv, PlayOptions *out, std::string *error)
{
    // Starts from the defaults in PlayOptions and is moved to *out at the very end; on help or an
    // error *out stays as it was.
    PlayOptions o;
    auto fail = [error](const std::string &text) {
        *error = text;
        return -1;
    };
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        std::string value;
        const size_t eq = flag.find('=');
        // Splits at the first '=', so "--format=k=v" becomes flag "--format" and value "k=v". A
        // flag without a value is not split: "--json=1" stays whole and ends as an unknown option.
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos && takes_value(flag.substr(0, eq))) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        } else if (takes_value(flag)) {
            if (i + 1 >= argc)
                return fail(flag + " needs a value");
            // The next argument is consumed whatever it looks like: "--wav --json" names a file
            // "--json" and does not turn JSON on.
            value = argv[++i];
        }

        if (flag == "-h" || flag == "--help") {
            // Returns at once, so later arguments go unchecked, but a mistake before the help flag
            // is reported instead.
            print_usage(stdout);
            return 1;
        } else if (flag == "--json") {
            o.json = true;
        } else if (flag == "--no-status") {
            o.no_status = true;
        } else if (flag == "-v" || flag == "--verbose") {
            o.verbosity++;
        } else if (const int category = category_of(flag)) {
            const size_t kv = value.find('=');
            // An empty key is refused, an empty value is not: "k=" passes an empty string. Further
            // '=' signs belong to the value.
            if (kv == std::string::npos || kv == 0)
                return fail(flag + " wants key=value, not '" + value + "'");
            o.options.push_back({category, value.substr(0, kv), value.substr(kv + 1)});
        } else if (flag == "--seek") {
            if (!parse_seconds_ms(value, &o.seek_ms))
                return fail("--seek wants seconds, not '" + value + "'");
        } else if (flag == "--seek-at") {
            const size_t colon = value.find(':');
            TimedSeek s;
            // "10:30" gives after_ms 10000 and to_ms 30000. An empty half or a second colon fails
            // in the number parser.
            if (colon == std::string::npos || !parse_seconds_ms(value.substr(0, colon), &s.after_ms) ||
                !parse_seconds_ms(value.substr(colon + 1), &s.to_ms))
                return fail("--seek-at wants AFTER:SEC in seconds, not '" + value + "'");
            o.timed_seeks.push_back(s);
        } else if (flag == "--accurate-seek") {
            o.accurate_seek = true;
        } else if (flag == "--rate") {
            double v;
            if (!parse_number(value, &v) || v < 0.5 || v > 2.0)
                return fail("--rate wants a number from 0.5 to 2, not '" + value + "'");
            o.rate = static_cast<float>(v);
            o.rate_set = true;
        } else if (flag == "--volume") {
            double v;
            if (!parse_number(value, &v) || v < 0 || v > 1)
                return fail("--volume wants a number from 0 to 1, not '" + value + "'");
            o.volume = static_cast<float>(v);
            o.volume_set = true;
        } else if (flag == "--loop") {
            double v;
            // The upper bound keeps the cast to int in range, and the floor test refuses fractions
            // such as 1.5.
            if (!parse_number(value, &v) || v < 0 || v > 1e6 || v != floor(v))
                return fail("--loop wants a count (0: forever), not '" + value + "'");
            o.loop = static_cast<int>(v);
        } else if (flag == "--stop-after") {
            if (!parse_seconds_ms(value, &o.stop_after_ms))
                return fail("--stop-after wants seconds, not '" + value + "'");
        } else if (flag == "--pause-at") {
            if (!parse_seconds_ms(value, &o.pause_at_ms))
                return fail("--pause-at wants seconds, not '" + value + "'");
        } else if (flag == "--pause-for") {
            if (!parse_seconds_ms(value, &o.pause_for_ms))
                return fail("--pause-for wants seconds, not '" + value + "'");
        } else if (flag == "--wav") {
            // Reached with "--wav=" or an empty argument; an empty wav_path means no WAV is
            // written, so the request would otherwise be dropped silently.
            if (value.empty())
                return fail("--wav wants a file name");
            o.wav_path = value;
        } else if (flag == "--png") {
            const size_t colon = value.find(':');
            SnapshotRequest s;
            // The first colon ends the time, so the path may hold more: "12.5:a:b.png" gives at_ms
            // 12500 and path "a:b.png".
            if (colon == std::string::npos || colon + 1 >= value.size() ||
                !parse_seconds_ms(value.substr(0, colon), &s.at_ms))
                return fail("--png wants SEC:FILE, not '" + value + "'");
            s.path = value.substr(colon + 1);
            o.snapshots.push_back(s);
        } else if (flag == "--convert-overlays") {
            o.convert_overlays = true;
        } else if (flag == "--sync-probe") {
            o.sync_probe = true;
        } else if (flag == "--status-interval") {
            double v;
            if (!parse_number(value, &v) || v < 10 || v > 60000)
                return fail("--status-interval wants 10 to 60000 ms, not '" + value + "'");
            // The cast drops a fraction: 250.9 becomes 250.
            o.status_interval_ms = static_cast<int64_t>(v);
        } else if (flag.size() > 1 && flag[0] == '-') {
            // A lone "-" is too short for this branch and counts as a source.
            return fail("unknown option '" + flag + "' (see --help)");
        } else if (o.source.empty()) {
            o.source = flag;
        } else {
            return fail("one source only: '" + o.source + "' and '" + flag + "'");
        }
    }
    // An empty argument also ends here, since it leaves the source empty.
    if (o.source.empty())
        return fail("no source given (see --help)");
    *out = std::move(o);
    return 0;
}

}  // namespace kxplay
