#include "engine/ff_log.h"

extern "C" {
#include "libavutil/log.h"
}

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// The platform log cuts lines too; the framework's lines are short.
constexpr size_t kLogLineSize = 1024;

bool is_scheme_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters that end a URL inside a log line or an option value.
bool ends_url(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\0' || isspace(u) || iscntrl(u) || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

// Masks the values of one query or fragment ("a=1&b" -> "a=***&***") from
// text[pos] up to the first character in stops or the end of the URL.
size_t mask_parameters(const char *text, size_t pos, const char *stops, std::string &out)
{
    while (!ends_url(text[pos]) && !strchr(stops, text[pos])) {
        size_t end = pos;
        while (!ends_url(text[end]) && !strchr(stops, text[end]) && text[end] != '&' && text[end] != ';')
            end++;
        const char *eq = static_cast<const char *>(memchr(text + pos, '=', end - pos));
        if (eq) {
            out.append(text + pos, eq + 1);
            if (eq + 1 < text + end)
                out += FFP_LOG_MASK;
        } else if (end > pos) {
            out += FFP_LOG_MASK;
        }
        pos = end;
        if (text[pos] == '&' || text[pos] == ';')
            out += text[pos++];
    }
    return pos;
}

// Masks the URL whose "://" is at text[sep]; everything before it is already
// in out. Returns the position after the URL.
size_t mask_one_url(const char *text, size_t sep, std::string &out)
{
    out.append("://");
    size_t pos = sep + 3;

    size_t host_end = pos;
    while (!ends_url(text[host_end]) && !strchr("/?#", text[host_end]))
        host_end++;
    const char *at = nullptr;
    for (size_t i = pos; i < host_end; i++)
        if (text[i] == '@')
            at = text + i;
    if (at) {
        out += FFP_LOG_MASK;
        out.append(at, text + host_end);
    } else {
        out.append(text + pos, text + host_end);
    }
    pos = host_end;

    while (!ends_url(text[pos]) && text[pos] != '?' && text[pos] != '#')
        out += text[pos++];
    if (text[pos] == '?') {
        out += text[pos++];
        pos = mask_parameters(text, pos, "#", out);
    }
    if (text[pos] == '#') {
        out += text[pos++];
        pos = mask_parameters(text, pos, "", out);
    }
    return pos;
}

void log_line(int level, const char *line)
{
    try {
        std::string masked = ffp::mask_urls(line);
        __android_log_write(ffp_android_priority_from_log_level(level), FFP_LOG_TAG, masked.c_str());
    } catch (...) {
        // No memory for the masked copy: drop the line rather than leak a secret.
    }
}

}  // namespace

namespace ffp {

std::string mask_urls(const char *text)
{
    std::string out;
    if (!text)
        return out;
    size_t len = strlen(text);
    out.reserve(len + 16);
    size_t pos = 0;
    while (pos < len) {
        const char *sep = strstr(text + pos, "://");
        if (!sep) {
            out.append(text + pos, text + len);
            break;
        }
        size_t sep_pos = sep - text;
        size_t scheme = sep_pos;
        while (scheme > pos && is_scheme_char(text[scheme - 1]))
            scheme--;
        out.append(text + pos, text + sep_pos);
        if (scheme == sep_pos) {  // "://" without a scheme is no URL
            out.append("://");
            pos = sep_pos + 3;
            continue;
        }
        pos = mask_one_url(text, sep_pos, out);
    }
    return out;
}

bool is_secret_option_key(const char *key)
{
    if (!key)
        return false;
    static const char *const kSecretWords[] = {
        "header", "cookie", "password", "passwd", "token", "secret", "auth", "credential", "key",
    };
    for (const char *word : kSecretWords)
        if (strcasestr(key, word))
            return true;
    return false;
}

std::string mask_option_value(const char *key, const char *value)
{
    if (!value)
        return std::string();
    if (is_secret_option_key(key))
        return *value ? FFP_LOG_MASK : "";
    return mask_urls(value);
}

}  // namespace ffp

extern "C" int ffp_log_level_from_android(int android_priority)
{
    if (android_priority > ANDROID_LOG_FATAL)
        return AV_LOG_QUIET;
    switch (android_priority) {
    case ANDROID_LOG_FATAL: return AV_LOG_FATAL;
    case ANDROID_LOG_ERROR: return AV_LOG_ERROR;
    case ANDROID_LOG_WARN:  return AV_LOG_WARNING;
    case ANDROID_LOG_INFO:  return AV_LOG_INFO;
    case ANDROID_LOG_DEBUG: return AV_LOG_DEBUG;
    default:                return AV_LOG_TRACE;
    }
}

extern "C" int ffp_android_priority_from_log_level(int level)
{
    if (level <= AV_LOG_FATAL)
        return ANDROID_LOG_FATAL;
    if (level <= AV_LOG_ERROR)
        return ANDROID_LOG_ERROR;
    if (level <= AV_LOG_WARNING)
        return ANDROID_LOG_WARN;
    if (level <= AV_LOG_VERBOSE)
        return ANDROID_LOG_INFO;
    if (level <= AV_LOG_DEBUG)
        return ANDROID_LOG_DEBUG;
    return ANDROID_LOG_VERBOSE;
}

extern "C" void ffp_log_callback_brief(void *ptr, int level, const char *fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    char line[kLogLineSize];
    vsnprintf(line, sizeof(line), fmt ? fmt : "", vl);
    log_line(level, line);
}

extern "C" void ffp_log_callback_report(void *ptr, int level, const char *fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    // Whether the next line starts a new one (the previous ended with a
    // newline). Per thread: lines of different threads interleave, and a
    // shared flag would be a data race.
    thread_local int print_prefix = 1;
    char line[kLogLineSize];
    av_log_format_line(ptr, level, fmt ? fmt : "", vl, line, sizeof(line), &print_prefix);
    log_line(level, line);
}
