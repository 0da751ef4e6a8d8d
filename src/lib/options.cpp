// SPDX-License-Identifier: MIT
#include "lib/options.h"

#include <fcntl.h>

#include <gst/gst.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "camtap/camera.h"
#include "camtap/pipewire.h"
#include "camtap_version.h"

namespace {
// Reads the command line into a run_settings, driven by one table that gives each of camtap's own
// options its name, kind, default and target member. parse_options first writes the table's
// defaults, then lets GOption overwrite them from entries built out of the same rows, and last
// checks the values together. The functions that judge a value return a text, empty when it is
// fine; the callback and the checks turn a text into a GError. The same table also supplies the
// option list and the option names in messages for other callers.
struct context_free {
  void operator()(GOptionContext* c) const { g_option_context_free(c); }
};

// Answered while the options are read, as GOption answers --help: nothing else of camtap
// runs, and the answer does not wait for GStreamer's plugin registry.
gboolean print_version(const gchar*, const gchar*, gpointer, GError**) {
  std::fputs("camtap " CAMTAP_VERSION "\n", stdout);
  std::exit(0);
}

constexpr const char* exit_statuses =
    "Exit status:\n"
    "  0        normal end after the replay; or standard input closed\n"
    "  1        the capture pipeline did not start; or a camera call failed (after a fatal message)\n"
    "  255      bad options, a device path that does not exist, a GStreamer element missing\n"
    "  SIGTRAP  an internal failure of the pipeline set-up (its line on standard error says which)\n";
}  // namespace

namespace {

// The member of the run's settings an option sets, and the value it has when the option
// is not given: a number (or a switch's 0) or a string of the settings' own.
struct setting {
  // The alternative held here decides how the value is written later: `number` is the default for
  // the int and guint64 members, `text` for the single strings. A gchar** member gets no default
  // from the table.
  std::variant<int run_settings::*, gchar* run_settings::*, guint64 run_settings::*, gchar** run_settings::*> member;
  int number = 0;
  const char* text = nullptr;
};

// Reads a value GOption cannot (a unit, a range) into a number; an error text when the
// value cannot be right.
using number_reader = std::string (*)(const std::string& text, std::uint64_t* value);

// One option: how it is named, read and shown, and what it sets. The kind of the value
// and the member's type are chosen together by the functions below, so that GOption
// always writes what the member holds.
struct option_row {
  camtap::option_spec spec;
  setting target;
  // When set, GOption hands the raw text to read_number instead of storing the value itself,
  // whatever kind `spec` names.
  number_reader read = nullptr;
};

// GOption stores a switch as a gboolean, which is an int, so an int member is the right target.
// The default stays 0.
constexpr option_row flag(const char* name, char letter, int run_settings::*member, const char* description) {
  return {{name, letter, camtap::option_value::none, description}, {member}};
}

// The member must be an int because GOption writes a gint through its address. The fallback can
// lie outside what the option means, as -1 does for "buffers" to say no limit.
constexpr option_row number(const char* name, char letter, int run_settings::*member, int fallback,
                            const char* description, const char* placeholder) {
  return {{name, letter, camtap::option_value::number, description, placeholder}, {member, fallback}};
}

// The 0 fills the unused number so that the fallback lands in `text`. A null fallback leaves the
// member null, which the checks read as not given.
constexpr option_row text(const char* name, char letter, gchar* run_settings::*member, const char* fallback,
                          const char* description, const char* placeholder) {
  return {{name, letter, camtap::option_value::text, description, placeholder}, {member, 0, fallback}};
}

// Differs from text() in the kind alone: GOption keeps a path in the file-name encoding, where it
// would convert a plain string to UTF-8, so a path with other bytes still names its file.
constexpr option_row path(const char* name, char letter, gchar* run_settings::*member, const char* fallback,
                          const char* description, const char* placeholder) {
  return {{name, letter, camtap::option_value::path, description, placeholder}, {member, 0, fallback}};
}

// Each use of the option adds one string to a null-terminated array, so the member is a gchar**
// and there is no default to show.
constexpr option_row texts(const char* name, gchar** run_settings::*member, const char* description,
                           const char* placeholder) {
  return {{name, 0, camtap::option_value::texts, description, placeholder}, {member}};
}

// The kind is text because that is what the user types; entry_for replaces it with the callback.
// The default is 0, which neither reader in the table accepts (both start at 1), so 0 in the
// settings means the option was not given.
template <typename member_type>
constexpr option_row read_by(const char* name, member_type run_settings::*member, number_reader read,
                             const char* description, const char* placeholder) {
  static_assert(std::is_integral_v<member_type>, "a reader gives a number");
  return {{name, 0, camtap::option_value::text, description, placeholder}, {member}, read};
}

// camtap's options, in the order --help shows them.
const option_row option_table[] = {
    flag("verbose", 'v', &run_settings::verbose, "Track what happens"),
    flag("debug", 'd', &run_settings::debug, "Show any debug information"),
    flag("commandline", 'c', &run_settings::commandline, "Run from commandline"),
    number("buffers", 'b', &run_settings::num_buffers, -1,
           "Stop after N buffers and replay them on screen (default: no limit)", "N"),
    number("width", 'w', &run_settings::width, 352, "Capture width (default 352)", "WIDTH"),
    number("height", 'h', &run_settings::height, 288, "Capture height (default 288)", "HEIGHT"),
    number("quality", 'q', &run_settings::quality, 16, "Theora quality (default 16)", "QUALITY"),
    number("frame_rate_numerator", 'N', &run_settings::frame_rate_numerator, 15, "Frame rate numerator (default 15)",
           "NUM"),
    number("frame_rate_denominator", 'D', &run_settings::frame_rate_denominator, 1,
           "Frame rate denominator (default 1)", "DEN"),
    path("input_device", 'i', &run_settings::input_device, "/dev/video0", "Set input device (default /dev/video0)",
         "PATH"),
    path("output_file", 'o', &run_settings::output_file, nullptr,
         "Also write the stream to PATH, and its caps to PATH.caps (default: none)", "PATH"),
    flag("enableH264", 'e', &run_settings::enableH264, "Enable H264"),
    flag("enableNativeH264", 'a', &run_settings::enableNativeH264, "Enable Native H264"),
    text("H264capturebin", 'p', &run_settings::capturebin, nullptr, "Set H264 CaptureBin Name (default: none)",
         "ELEMENT"),
    number("pipewire-fd", 0, &run_settings::pipewire_fd, -1,
           "With -i pipewire:...: a descriptor connected to PipeWire (the camera portal's)", "FD"),
    flag("keyframe-marks", 0, &run_settings::keyframe_marks,
         "Mark keyframes on the data messages from the first buffer on (command 16 still switches)"),
    flag("stream-info", 0, &run_settings::stream_info,
         "Describe the stream (codec, size, rate, profile) on descriptor 4 before its first buffer and on every change"),
    flag("frame-info", 0, &run_settings::frame_info,
         "Before each buffer on descriptor 4: its frame's sequence number, capture times and the frames lost since the "
         "one before"),
    number("reconnect", 0, &run_settings::reconnect_seconds, 0,
           "Outlive a stalled or lost camera: restart it, or wait up to SECONDS for it to come back (default 0: a lost "
           "camera ends the capture)",
           "SECONDS"),
    text("codec", 0, &run_settings::codec, nullptr, "The codec to encode (default: h264 with -e, otherwise theora)",
         "h264|vp8|vp9|av1|theora"),
    text("encoder", 0, &run_settings::encoder, nullptr,
         "The encoder: auto, or a GStreamer element factory that encodes the codec (default auto)", "auto|FACTORY"),
    read_by("bitrate", &run_settings::bitrate, camtap::bitrate_problem,
            "Target bitrate in bits per second, k and M for 1000 and 1000000 (default: the encoder's preset)", "BITS"),
    read_by("gop", &run_settings::gop, camtap::gop_problem,
            "At most FRAMES frames from one keyframe to the next (default: the encoder's preset)", "FRAMES"),
    text("profile", 0, &run_settings::profile, nullptr,
         "The codec's profile: h264 constrained-baseline, baseline, main or high; vp8 and vp9 0 to 3; av1 main, high "
         "or professional (default: the encoder's preset)",
         "NAME"),
    flag("controls", 0, &run_settings::controls,
         "List the camera's controls on descriptor 4 before the first buffer and after each change"),
    texts("control", &run_settings::control_settings,
          "Set a camera control before the first frame, by its v4l2-ctl name (repeatable)", "NAME=VALUE"),
    text("power-line", 0, &run_settings::power_line, nullptr,
         "Set the camera's power line frequency before the first frame: 50, 60 or auto", "HZ"),
};

}  // namespace

namespace camtap {

// The list is built on the first call and kept for the rest of the run, so the span stays valid
// after the return. It holds the table's rows alone: --version and GStreamer's own options are not
// among them.
std::span<const option_spec> camtap_options() {
  static const std::vector<option_spec> specs = [] {
    std::vector<option_spec> all;
    for (const option_row& row : option_table) all.push_back(row.spec);
    return all;
  }();
  return specs;
}

// Judges one size or rate by its short option letter and returns an empty text for a good value or
// for a letter other than w, h, N and D. For example, 'w' with 0 gives "--width wants a size from
// 1 to ...", followed by ", not '0'".
std::string capture_value_problem(char letter, long long value) {
  const bool size = letter == 'w' || letter == 'h';
  const bool rate = letter == 'N' || letter == 'D';
  if (!size && !rate) return {};
  // Both kinds start at 1, but the upper limit holds for the sizes alone.
  if (value >= 1 && (rate || value <= max_capture_side)) return {};
  std::string shown = "--";
  // The long name is taken from the table, so the message follows a renamed option as long as its
  // letter stays.
  for (const option_row& row : option_table)
    if (row.spec.letter == letter) shown += row.spec.name;
  const std::string given = ", not '" + std::to_string(value) + "'";
  if (size) return shown + " wants a size from 1 to " + std::to_string(max_capture_side) + given;
  return shown + " wants a whole number above 0" + given;
}

namespace {

// A whole number of digits alone, as far as 64 bits go.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that is no digit, so "12x" leaves `at` short of the end
  // and is refused. A number past 64 bits sets `problem`. The empty text is tested first, before
  // text[0] is read.
  const auto [at, problem] = std::from_chars(text.data(), end, value);
  if (text.empty() || problem != std::errc() || at != end || !g_ascii_isdigit(text[0]))
    return std::nullopt;
  return value;
}

struct codec_profiles {
  const char* codec;
  std::vector<const char*> profiles;  // none: the codec has none
};

// The names are the ones codec_rows in encoders.cpp uses, so a codec added or renamed has to
// change in both. The order here is the order in which the messages list them.
const codec_profiles codecs[] = {
    {"h264", {"constrained-baseline", "baseline", "main", "high"}},
    {"vp8", {"0", "1", "2", "3"}},
    {"vp9", {"0", "1", "2", "3"}},
    {"av1", {"main", "high", "professional"}},
    {"theora", {}},
};

// The comparison is exact, so "H264" is not found. Null means unknown, which differs from a known
// codec with an empty profile list.
const codec_profiles* codec_named(const char* name) {
  for (const codec_profiles& known : codecs)
    if (std::strcmp(known.codec, name) == 0) return &known;
  return nullptr;
}

// "a, b or c".
std::string one_of(const std::vector<const char*>& names) {
  std::string text;
  // The last name is joined with " or " and the ones between with a comma: three names give "a, b
  // or c", two give "a or b", and a single name stands alone.
  for (std::size_t at = 0; at < names.size(); ++at)
    text += std::string(at == 0 ? "" : at + 1 == names.size() ? " or " : ", ") + names[at];
  return text;
}

// Checks the form alone: "auto" passes as well, and a well-formed name may still belong to no
// installed element. Spaces and punctuation such as "!" or "=" are refused.
bool factory_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

// Takes digits with an optional k or M: "800k" splits into 800 and the unit 1000 and gives 800000.
// A lone "k" leaves no digits and is refused. On failure `bits` is not written.
std::string bitrate_problem(const std::string& text, std::uint64_t* bits) {
  std::string_view number = text;
  std::uint64_t unit = 1;
  if (!number.empty() && (number.back() == 'k' || number.back() == 'M')) {
    unit = number.back() == 'k' ? 1000 : 1000000;
    number.remove_suffix(1);
  }
  const auto value = digits_value(number);
  // The limit is divided by the unit, not the value multiplied, so a huge number with a suffix is
  // refused before the product below could overflow.
  if (value && *value >= 1 && *value <= max_bitrate / unit) {
    *bits = *value * unit;
    return {};
  }
  return "--bitrate wants bits per second from 1 to " + std::to_string(max_bitrate) +
         " (k for 1000, M for 1000000: 800k, 2M), not '" + text + "'";
}

// Plain digits from 1 to max_gop, without a suffix. The upper limit also lets read_number narrow
// the result to the int member. On failure `frames` is not written.
std::string gop_problem(const std::string& text, std::uint64_t* frames) {
  const auto value = digits_value(text);
  if (value && *value >= 1 && *value <= max_gop) {
    *frames = *value;
    return {};
  }
  return "--gop wants the most frames from one keyframe to the next, from 1 to " + std::to_string(max_gop) +
         ", not '" + text + "'";
}

std::string encoding_problem(bool h264_flag, const char* codec, const char* encoder, const char* profile) {
  // Without --codec the profile is judged against the codec the run would use, H.264 with -e and
  // Theora otherwise. Both names are in the table, so `chosen` is not null here.
  const codec_profiles* chosen = codec_named(h264_flag ? "h264" : "theora");
  if (codec != nullptr) {
    chosen = codec_named(codec);
    if (chosen == nullptr) {
      std::vector<const char*> names;
      for (const codec_profiles& known : codecs) names.push_back(known.codec);
      return "--codec wants " + one_of(names) + ", not '" + codec + "'";
    }
    // Giving -e together with --codec h264 is fine, since they say the same; a different codec
    // contradicts the switch.
    if (h264_flag && std::strcmp(codec, "h264") != 0)
      return std::string("-e means --codec h264, so it does not go with --codec ") + codec;
  }
  // Null means the option was not given. Whether the named factory exists and encodes the codec is
  // not looked at here.
  if (encoder != nullptr && !factory_name(encoder))
    return std::string("--encoder wants auto or a GStreamer element factory name (letters, digits, - and _), not '") +
           encoder + "'";
  if (profile == nullptr) return {};
  // Tested apart from the loop below, which would otherwise end in a message with an empty list.
  // For Theora the text reads "--profile goes with --codec h264, vp8, vp9 or av1: theora has no
  // profiles".
  if (chosen->profiles.empty()) {
    std::vector<const char*> with;
    for (const codec_profiles& known : codecs)
      if (!known.profiles.empty()) with.push_back(known.codec);
    return "--profile goes with --codec " + one_of(with) + ": " + chosen->codec + " has no profiles";
  }
  for (const char* fits : chosen->profiles)
    if (std::strcmp(fits, profile) == 0) return {};
  return std::string("--profile for ") + chosen->codec + " wants " + one_of(chosen->profiles) + ", not '" + profile +
         "'";
}

}  // namespace camtap

namespace {

// GOption's callback for an option read by its row's reader: the option as given
// ("--gop"), its value, and the settings (the group's data).
gboolean read_number(const gchar* option_name, const gchar* value, gpointer data, GError** error) {
  auto* out = static_cast<run_settings*>(data);
  for (const option_row& row : option_table) {
    // Skipping two characters drops the "--". That holds because rows with a reader have no short
    // letter, so GOption passes the long form here; a row with a letter would arrive as "-x" and
    // match nothing.
    if (row.read == nullptr || std::strcmp(option_name + 2, row.spec.name) != 0) continue;
    std::uint64_t number = 0;
    const std::string problem = row.read(value, &number);
    if (!problem.empty()) {
      // GOption needs the error set when the callback returns FALSE, and stops parsing there.
      g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem.c_str());
      return FALSE;
    }
    // The reader's range fits the member.
    if (const auto* wide = std::get_if<guint64 run_settings::*>(&row.target.member)) out->**wide = number;
    // get_if gives a pointer to the stored member pointer, or null for another alternative, so the
    // expression below reads as out->*(*narrow). One of the two branches applies to a row.
    if (const auto* narrow = std::get_if<int run_settings::*>(&row.target.member))
      out->**narrow = static_cast<int>(number);
  }
  return TRUE;
}

// Where GOption puts the option's value, and as what.
GOptionEntry entry_for(const option_row& row, run_settings* out) {
  const camtap::option_spec& spec = row.spec;
  // Takes the address of the member inside `out`, so the settings must stay in place until parsing
  // is over.
  gpointer data = std::visit([out](auto member) -> gpointer { return &(out->*member); }, row.target.member);
  GOptionArg arg = G_OPTION_ARG_NONE;
  switch (spec.value) {
    case camtap::option_value::none:
      arg = G_OPTION_ARG_NONE;
      break;
    case camtap::option_value::number:
      arg = G_OPTION_ARG_INT;
      break;
    case camtap::option_value::text:
      arg = G_OPTION_ARG_STRING;
      break;
    case camtap::option_value::path:
      arg = G_OPTION_ARG_FILENAME;
      break;
    case camtap::option_value::texts:
      arg = G_OPTION_ARG_STRING_ARRAY;
      break;
  }
  // For a callback GOption takes this pointer as the function to call, not as a place to store to.
  // The settings reach read_number as the main group's user data instead, which is why
  // parse_options builds that group itself.
  if (row.read != nullptr) {
    arg = G_OPTION_ARG_CALLBACK;
    data = reinterpret_cast<gpointer>(read_number);
  }
  return {spec.name, spec.letter, 0, arg, data, spec.description, spec.placeholder};
}

// A string default as it was put in place.
struct string_default {
  // Kept so that parse_options can compare pointers after parsing: a different pointer in the
  // member means GOption stored a given value and this one is still to be freed.
  gchar* run_settings::*member;
  gchar* value;
};

// Puts each option's default in place. A string default is newly allocated, as GOption
// writes a given value, so every value is owned the same way.
std::vector<string_default> put_defaults(run_settings* out) {
  std::vector<string_default> strings;
  for (const option_row& row : option_table) {
    if (const auto* narrow = std::get_if<int run_settings::*>(&row.target.member)) {
      out->**narrow = row.target.number;
    } else if (const auto* wide = std::get_if<guint64 run_settings::*>(&row.target.member)) {
      out->**wide = static_cast<guint64>(row.target.number);
    } else if (const auto* string = std::get_if<gchar* run_settings::*>(&row.target.member)) {
      // g_strdup of null gives null, so an option without a default stays null, and freeing that
      // recorded null later does nothing.
      out->**string = g_strdup(row.target.text);
      strings.push_back({*string, out->**string});
    }
  }
  return strings;
}

// A camera behind PipeWire is read by PipeWire's own source: the descriptor goes with it
// alone, and no capture element can read it. Descriptors 0 to 4 are the parent's link.
bool check_pipewire_options(const run_settings& out, GError** error) {
  const bool pipewire = camtap::is_pipewire_input(out.input_device);
  const char* problem = nullptr;
  // The value -1 is the default and stands for not given, so each test of the descriptor leaves it
  // out.
  if (out.pipewire_fd != -1 && !pipewire) {
    // F_GETFD changes nothing and fails with -1 on a closed descriptor. So 3 is refused by its
    // number, and 9 is refused if the parent did not leave it open.
    problem = "--pipewire-fd goes with --input_device pipewire:TARGET";
  } else if (out.pipewire_fd != -1 && (out.pipewire_fd <= 4 || fcntl(out.pipewire_fd, F_GETFD) == -1)) {
    problem = "--pipewire-fd names no open descriptor of its own (5 or more)";
  } else if (pipewire && out.capturebin != nullptr) {
    problem = "--H264capturebin reads a V4L2 device, not pipewire:";
  }
  if (problem != nullptr) g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem);
  return problem == nullptr;
}

// A size or rate no road can capture is refused here, by the option's name: further on it
// would only end in a failed negotiation that names no option.
bool check_capture_values(const run_settings& out, GError** error) {
  // The order decides which message the user sees, because the first bad value ends the check: a
  // width of 0 is reported before a height of 0.
  const std::pair<char, int> given[] = {{'w', out.width},
                                        {'h', out.height},
                                        {'N', out.frame_rate_numerator},
                                        {'D', out.frame_rate_denominator}};
  for (const auto& [letter, value] : given) {
    const std::string problem = camtap::capture_value_problem(letter, value);
    if (problem.empty()) continue;
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem.c_str());
    return false;
  }
  return true;
}

constexpr int max_reconnect_seconds = 24 * 60 * 60;  // a day: past that, restart camtap

bool check_reconnect(const run_settings& out, GError** error) {
  // Both ends are allowed: 0, the default, leaves reconnecting off, and 86400 is the longest wait.
  if (out.reconnect_seconds >= 0 && out.reconnect_seconds <= max_reconnect_seconds) return true;
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--reconnect wants seconds from 0 to %d, not '%d'",
              max_reconnect_seconds, out.reconnect_seconds);
  return false;
}

// The camera's own names are known only once it is open; here only the form is checked.
bool check_control_settings(const run_settings& out, GError** error) {
  // Null means the option was not given and leaves the camera's setting alone; a given text must
  // be one power_line_index knows.
  if (out.power_line != nullptr && !camtap::power_line_index(out.power_line)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--power-line wants 50, 60 or auto, not '%s'",
                out.power_line);
    return false;
  }
  // The array ends with a null entry, and the pointer itself is null when --control was not used;
  // the loop condition covers both. The first malformed entry ends the check.
  for (gchar** setting = out.control_settings; setting != nullptr && *setting != nullptr; ++setting) {
    if (camtap::parse_control_setting(*setting)) continue;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--control wants NAME=VALUE, not '%s'", *setting);
    return false;
  }
  return true;
}

// Unlike the other checks it takes the settings to change them, so that what follows sees one
// consistent choice of codec.
bool check_encoding(run_settings* out, GError** error) {
  const std::string problem = camtap::encoding_problem(out->enableH264 != 0, out->codec, out->encoder, out->profile);
  if (!problem.empty()) {
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem.c_str());
    return false;
  }
  // Makes --codec h264 count as -e, so code that asks for H.264 can look at enableH264 alone. The
  // reverse is not done: with -e alone `codec` stays null.
  if (out->codec != nullptr && std::strcmp(out->codec, "h264") == 0) out->enableH264 = 1;
  return true;
}

}  // namespace

// Returns false with `error` set when parsing or a check fails. GOption removes the options it has
// read from argc and argv. The strings left in `out`, defaults included, are separate allocations
// that outlive this call.
bool parse_options(int* argc, char*** argv, run_settings* out, GError** error) {
  const std::vector<string_default> defaults = put_defaults(out);
  std::vector<GOptionEntry> entries;
  for (const option_row& row : option_table) entries.push_back(entry_for(row, out));
  // Added outside the table because it sets no member. Without the no-argument flag GOption would
  // demand a value for a callback option.
  entries.push_back({"version", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                     reinterpret_cast<gpointer>(print_version), "Print the version and exit", nullptr});
  // GOption finds the end of the entries by the null name, so this one has to stay last.
  entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  std::unique_ptr<GOptionContext, context_free> context(
      g_option_context_new(" -- GStreamer pipeline to read webcam"));
  // The main group's own, so that its callbacks get the settings; as
  // g_option_context_add_main_entries makes it otherwise.
  GOptionGroup* main_group = g_option_group_new(nullptr, nullptr, nullptr, out, nullptr);
  g_option_group_add_entries(main_group, entries.data());
  g_option_context_set_main_group(context.get(), main_group);  // transfer full
  g_option_context_set_summary(context.get(), "-h is the height; --help or -? shows this help.");
  g_option_context_set_description(context.get(), exit_statuses);
  // With this group in the context, a successful parse also initialises GStreamer, and its --gst
  // options are accepted beside camtap's. The context takes the group over.
  g_option_context_add_group(context.get(), gst_init_get_option_group());
  const bool parsed = g_option_context_parse(context.get(), argc, argv, error);
  // GOption puts a given string in place of the default without freeing the default
  // (and restores the default on failure).
  for (const string_default& fallback : defaults)
    if (out->*fallback.member != fallback.value) g_free(fallback.value);
  // Evaluated left to right and stopped at the first failure, so `error` is set once at most, as
  // GError requires, and no check runs on settings that were only partly read.
  return parsed && check_pipewire_options(*out, error) && check_capture_values(*out, error) &&
         check_reconnect(*out, error) && check_encoding(out, error) && check_control_settings(*out, error);
}
