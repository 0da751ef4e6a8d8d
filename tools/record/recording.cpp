// SPDX-License-Identifier: MIT
#include "recording.h"

#include <vector>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "camtap/camera.h"
#include "camtap_version.h"

namespace record {

namespace {

// The recorder's own options: names, the value's name in --help, the help (a new line in
// it goes on under the one before) and the member each sets. The member's type says what
// the value is: a switch for bool, a time for seconds, a count for a number of frames.
struct own_option {
  const char* name;
  char letter;  // 0 for none
  const char* placeholder;
  const char* help;
  std::variant<bool options::*, double options::*, std::optional<double> options::*,
               std::optional<std::uint64_t> options::*>
      member;

  // Anything but a bool member needs a value. A new own option thus gets its parsing from the type
  // of its member alone, with no flag to keep in step.
  bool takes_value() const { return !std::holds_alternative<bool options::*>(member); }
};

// In the order --help shows them.
const own_option own_options[] = {
    {"duration", 't', "TIME", "stop after this long, counted from the first frame", &options::duration_s},
    {"frames", 'n', "N", "stop after N frames", &options::frames},
    {"overwrite", 'y', nullptr, "replace FILE when it exists, without asking", &options::overwrite},
    {"keyframe-interval", 0, "TIME",
     "ask camtap for a keyframe this often, so the\nfile can be entered (seeked) at least that often",
     &options::keyframe_interval_s},
    {"start-timeout", 0, "TIME", "give up when no frame came this long after camtap\nstarted (default 5)",
     &options::start_timeout_s},
    {"list", 0, nullptr, "list the cameras, what they offer, and the road camtap\ntakes at each size; records nothing",
     &options::list},
    {"version", 0, nullptr, "show the version", &options::version},
    {"help", 0, nullptr, "show this help", &options::help},
};

// Every option the recorder takes, its own and camtap's (from camtap's own table, passed
// through), as the command line names them.
struct option_row {
  const char* name;
  char letter;
  bool takes_value;
  const own_option* own;  // none for camtap's
};

// Built once, at the first call, and not changed after, so the row pointers that find_long and
// find_short return stay good. The recorder's own rows come first, and both lookups stop at the
// first match, so on a clash an own option wins over one of camtap's.
const std::vector<option_row>& option_table() {
  static const std::vector<option_row> rows = [] {
    std::vector<option_row> all;
    // The address points into the static own_options array, which outlives the table. A row with
    // it set is handled by take_own and never reaches camtap.
    for (const own_option& o : own_options) all.push_back({o.name, o.letter, o.takes_value(), &o});
    for (const camtap::option_spec& o : camtap::camtap_options())
      all.push_back({o.name, o.letter, o.takes_value(), nullptr});
    return all;
  }();
  return rows;
}

const option_row* find_long(const std::string& name) {
  for (const auto& o : option_table())
    if (name == o.name) return &o;
  return nullptr;
}

// Rows with letter 0 have only a long name and are passed over, so they can't be matched by a
// stray zero character.
const option_row* find_short(char letter) {
  for (const auto& o : option_table())
    if (o.letter != 0 && letter == o.letter) return &o;
  return nullptr;
}

// Takes the text only when it is a number from end to end: "12x", "", " 5" and "+5" are refused,
// and so is a number too large for long long. Negative numbers do pass, so each caller sets its
// own bounds.
std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// True for an empty text too, so callers that need at least one digit check for that themselves.
// The character goes to isdigit as unsigned, since a negative value there is undefined.
bool all_digits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A span of time as ffmpeg takes it: SS, MM:SS or HH:MM:SS, the seconds with an
// optional fraction. The first field may be any size (90:00 is 90 minutes); those after
// a colon are below 60, as on a clock.
std::optional<double> seconds_above_0(const std::string& text) {
  std::vector<std::string> fields;
  // Splits at the colons and keeps empty fields, so "1::2" gives three fields and is refused
  // further down. There is at least one field even for an empty text, which the call of back()
  // below relies on.
  for (std::size_t from = 0;;) {
    const std::size_t colon = text.find(':', from);
    fields.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (fields.size() > 3) return std::nullopt;
  // The seconds: digits, a point and digits, either side of the point maybe empty.
  const std::string& last = fields.back();
  const std::size_t point = last.find('.');
  const std::string whole = last.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : last.substr(point + 1);
  // Checked before strtod, which would also accept signs, spaces, exponents, "inf" and "nan". "5."
  // and ".5" pass; a lone "." has no digit on either side and does not.
  if (!all_digits(whole) || !all_digits(fraction) || whole.size() + fraction.size() == 0) return std::nullopt;
  double seconds = std::strtod(last.c_str(), nullptr);
  // Only when a field stands before them are the seconds held below 60: "90" is fine, "1:90" is
  // not.
  if (fields.size() > 1 && seconds >= 60) return std::nullopt;
  double unit = 60;
  // Goes from the field left of the seconds back to the first, with unit at 60 and then 3600. The
  // test comes before the decrement, so index 0 is still handled and the unsigned index ends the
  // loop there. "01:02:03.250" becomes 3.25 + 2 * 60 + 1 * 3600 = 3723.25.
  for (std::size_t at = fields.size() - 1; at-- > 0; unit *= 60) {
    const std::string& field = fields[at];
    if (field.empty() || field.size() > 9 || !all_digits(field)) return std::nullopt;
    const double value = std::strtod(field.c_str(), nullptr);
    // The first field, at index 0, is exempt, so "90:00" gives 5400 seconds while "1:90:00" is
    // refused.
    if (at > 0 && value >= 60) return std::nullopt;
    seconds += value * unit;
  }
  // Zero, as in "0" or "00:00", is refused here, and so is anything beyond ten million seconds.
  if (!(seconds > 0) || seconds > 1e7) return std::nullopt;
  return seconds;
}

std::string wants_seconds(const std::string& shown, const std::string& value) {
  return shown + " wants a time above 0 in seconds (2.5) or as MM:SS or HH:MM:SS (1:30, 01:02:03.250), not '" +
         value + "'";
}

// Sets the member of one of the recorder's own options from its value; an error text
// when the value cannot be right.
std::string take_own(const own_option& o, const std::string& value, options* out) {
  // Errors name the long form even when the user typed the short letter.
  const std::string shown = std::string("--") + o.name;
  // The member pointer held in the variant picks the branch at compile time, so the type of the
  // options field alone decides how the text is read. A new value type needs a branch of its own
  // here; otherwise it ends in the last one and is read as a time.
  return std::visit(
      [&](auto member) -> std::string {
        auto& into = out->*member;
        using held = std::remove_reference_t<decltype(into)>;
        if constexpr (std::is_same_v<held, bool>) {
          // A switch has no value; the caller passes an empty one, which is not looked at.
          into = true;
        } else if constexpr (std::is_same_v<held, std::optional<std::uint64_t>>) {
          // The number is read as signed, so that "-3" is refused with this message. Once it is
          // above 0, the conversion to unsigned loses nothing.
          const auto n = whole_number(value);
          if (!n || *n <= 0) return shown + " wants a whole number above 0, not '" + value + "'";
          into = static_cast<std::uint64_t>(*n);
        } else {
          // Serves both plain and optional seconds. On a bad value the member keeps what it held,
          // and when an option is given twice the later value replaces the earlier one.
          const auto seconds = seconds_above_0(value);
          if (!seconds) return wants_seconds(shown, value);
          into = *seconds;
        }
        return {};
      },
      o.member);
}

// Takes in what an option means to the recorder, and passes camtap's on as they were
// spelled; an error text when the value cannot be right.
std::string note_option(const option_row& o, const std::string& spelled, const std::string& value,
                        options* out) {
  // The recorder's own options end here and are not added to camtap_args.
  if (o.own != nullptr) return take_own(*o.own, value, out);
  const std::string shown = std::string("--") + o.name;
  const std::string name = o.name;
  if (name == "reconnect") {
    // camtap checks the range; the recorder passes its own default when none is given.
    const auto n = whole_number(value);
    if (!n || *n < 0 || *n > 1'000'000) return shown + " wants a whole number of seconds, not '" + value + "'";
    out->reconnect_s = static_cast<int>(*n);
    // Returns before the push at the end: the value is only kept in reconnect_s, not added to
    // camtap_args as it was typed.
    return {};
  } else if (name == "pipewire-fd") {
    // Unlike reconnect, this goes on to the end, so the descriptor is both noted here and passed
    // to camtap.
    const auto n = whole_number(value);
    if (!n || *n < 0 || *n > 1'000'000) return shown + " wants a descriptor number, not '" + value + "'";
    out->pipewire_fd = static_cast<int>(*n);
  } else if (name == "bitrate" || name == "gop") {
    // Only the check matters here. The parsed number is dropped, and the text goes on to camtap as
    // the user gave it.
    std::uint64_t number = 0;
    const std::string problem =
        name == "bitrate" ? camtap::bitrate_problem(value, &number) : camtap::gop_problem(value, &number);
    if (!problem.empty()) return problem;
  } else if (name == "codec") {
    // Codec, encoder and profile are only stored at this point. Whether they go together depends
    // on options that may still follow, so parse_command_line checks that after the last argument.
    out->codec = value;
  } else if (name == "encoder") {
    out->encoder = value;
  } else if (name == "profile") {
    out->profile = value;
  }
  // Options known by a letter. One without a letter, or with a letter that has no case, goes to
  // the default and is passed on without a check here.
  switch (o.letter) {
    case 'b': case 'w': case 'h': case 'q': case 'N': case 'D': {
      const auto n = whole_number(value);
      // The upper bound keeps the number within int, which the cast below needs.
      if (!n || *n < 0 || *n > 1'000'000'000) return shown + " wants a whole number, not '" + value + "'";
      if ((o.letter == 'N' || o.letter == 'D') && *n == 0) return shown + " cannot be 0";
      // Sizes and rates camtap refuses (status 255): said here, before camtap or any file.
      if (const std::string problem = camtap::capture_value_problem(o.letter, *n); !problem.empty()) return problem;
      const int number = static_cast<int>(*n);
      // Buffers and -q don't choose a picture format, so they leave this flag alone. It tells a
      // size or rate the user asked for from the defaults.
      if (o.letter != 'b' && o.letter != 'q') out->size_or_rate_given = true;
      if (o.letter == 'N') out->rate.numerator = number;
      if (o.letter == 'D') out->rate.denominator = number;
      if (o.letter == 'w') out->width = number;
      if (o.letter == 'h') out->height = number;
      if (o.letter == 'b') out->buffers = number;
      break;
    }
    case 'i':
      if (value.empty()) return shown + " wants a device path";
      out->device = value;
      out->device_given = true;
      break;
    case 'p':
      out->capture_element = value;
      break;
    case 'e':
      out->h264 = true;
      break;
    case 'a':
      out->native_h264 = true;
      break;
    case 'v': case 'd':
      out->chatty = true;
      break;
    default:
      break;
  }
  // Name and value become two arguments, however they were written: "-w640" goes on as "-w" and
  // "640", "--width=640" as "--width" and "640". This is reached only when the value passed the
  // checks above.
  out->camtap_args.push_back(spelled);
  if (o.takes_value) out->camtap_args.push_back(value);
  return {};
}

}  // namespace

// Reads the arguments from left to right, without the program's name among them, and stops at the
// first error. The result holds either options and an empty error, or no options and the reason.
// Checks that need the whole command line (codec combinations, the number of files) come after the
// loop.
parsed parse_command_line(const std::vector<std::string>& args) {
  options out;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option: glued to it, or the next argument.
    auto value_of = [&](const std::string& glued, bool has_glued, const std::string& shown,
                        std::string* value) -> std::string {
      // Whether a value was glued on is passed apart from its text, so "--duration=" has an empty
      // value, which is then refused as a time, and does not swallow the next argument.
      if (has_glued) {
        *value = glued;
        return {};
      }
      // Otherwise the next argument is taken, even one that starts with a dash. That moves the
      // outer loop's index past it, so it isn't read again as an option or a file.
      if (i + 1 >= args.size()) return "option " + shown + " needs a value";
      *value = args[++i];
      return {};
    };
    std::string error;
    if (arg == "--") {
      // What follows is taken as file names, dashes or not, so that "-- -clip.mp4" can name such a
      // file.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.rfind("--", 0) == 0) {
      // Split at the first equals sign only; a value may hold more of them.
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const bool glued = eq != std::string::npos;
      const std::string glued_value = glued ? arg.substr(eq + 1) : std::string();
      std::string value;
      if (name.rfind("gst-", 0) == 0) {
        out.camtap_args.push_back(arg);  // GStreamer's own options, in --gst-NAME=VALUE form
      } else if (const option_row* o = find_long(name)) {
        if (o->takes_value) {
          error = value_of(glued_value, glued, "--" + name, &value);
        } else if (glued) {
          // "--overwrite=no" is refused rather than taken as plain --overwrite.
          error = "option --" + name + " takes no value";
        }
        if (error.empty()) error = note_option(*o, "--" + name, value, &out);
      } else {
        error = "unknown option " + arg.substr(0, eq);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A group of short options; one that takes a value ends the group.
      for (std::size_t at = 1; at < arg.size() && error.empty(); ++at) {
        // In "-yt5", y is a switch, so the loop goes on to t, which takes the rest, "5". In "-yt
        // 5" nothing is left after t, and the next argument is its value.
        const char letter = arg[at];
        const std::string rest = arg.substr(at + 1);
        const option_row* o = find_short(letter);
        if (o == nullptr) {
          error = std::string("unknown option -") + letter;
          break;
        }
        const std::string spelled = std::string("-") + letter;
        std::string value;
        if (o->takes_value) error = value_of(rest, !rest.empty(), spelled, &value);
        if (error.empty()) error = note_option(*o, spelled, value, &out);
        // The rest of the group was this option's value, so its characters must not be read as
        // further letters.
        if (o->takes_value) break;
      }
    } else {
      // A lone "-" lands here too, since the branch above wants more than one character; it stands
      // for standard output.
      positional.push_back(arg);
    }
    if (!error.empty()) return {std::nullopt, error};
  }
  // Gives the check null for an option that was not given. The pointers reach into out, so out
  // must not change while the check uses them.
  const auto given = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  if (const std::string problem =
          camtap::encoding_problem(out.h264, given(out.codec), given(out.encoder), given(out.profile));
      !problem.empty())
    return {std::nullopt, problem};
  // Set only after the check above, which is thus told whether -e itself was given, not whether
  // H.264 follows from the codec.
  if (out.codec == "h264") out.h264 = true;  // as -e
  // These three need no output file, so they return before the file count is checked. With help or
  // version a file name is let through; with list it is an error, as the user may expect a
  // recording.
  if (out.help || out.version || out.list) {
    if (!positional.empty() && out.list) return {std::nullopt, "--list records nothing, so takes no file"};
    return {out, {}};
  }
  if (positional.empty()) return {std::nullopt, "no output file given"};
  if (positional.size() > 1) return {std::nullopt, "one output file only, not also '" + positional[1] + "'"};
  out.output = positional[0];
  return {out, {}};
}

namespace {

// One option's lines in --help: its names and value, then its help from `column` on,
// each further line of the help under the first.
std::string help_lines(char letter, const char* name, const char* placeholder, const std::string& help,
                       std::size_t column) {
  std::string line = "  ";
  // Four spaces stand in for "-x, " when there is no letter, so the long names line up.
  line += letter != 0 ? std::string("-") + letter + ", " : std::string("    ");
  line += std::string("--") + name;
  if (placeholder != nullptr) line += std::string(" ") + placeholder;
  // Pads to the column: "  -t, --duration TIME" is 21 characters long and gets 5 spaces to reach
  // 26. Names that reach the column or pass it get two spaces, so the help never touches them.
  line += line.size() < column ? std::string(column - line.size(), ' ') : std::string("  ");
  for (const char c : help) line += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
  return line + "\n";
}

std::string own_options_help() {
  std::string text;
  for (const own_option& o : own_options) text += help_lines(o.letter, o.name, o.placeholder, o.help, 26);
  return text;
}

// camtap's options as the recorder passes them on, from camtap's own table (with the
// recorder's own defaults where they differ), so that every one of them is listed.
std::string passed_through_options() {
  // The texts are camtap's, but a default that differs in the recorder is swapped: the description
  // is cut at its first " (" and the recorder's own default put after it. If there is no " (",
  // find gives npos and the whole description stays.
  std::string text;
  for (const camtap::option_spec& o : camtap::camtap_options()) {
    const std::string name = o.name;
    std::string description = o.description;
    if (name == "width" || name == "height" || name == "frame_rate_numerator" || name == "frame_rate_denominator")
      description = description.substr(0, description.find(" (")) + " (default: the camera's best up to 1280x720 at 30)";
    if (name == "reconnect") description = description.substr(0, description.find(" (")) + " (default 10 for a recording)";
    // A null placeholder makes help_lines show a switch, so an option that takes a value but has
    // no name for it in the table gets "VALUE".
    const char* placeholder = o.takes_value() ? (o.placeholder != nullptr ? o.placeholder : "VALUE") : nullptr;
    text += help_lines(o.letter, o.name, placeholder, description, 34);
  }
  return text;
}

}  // namespace

// The two option lists come from the tables, so a new option shows up by itself. The prose around
// them is plain text and has to be kept in step by hand with held_by, part_name and the defaults.
std::string usage_text() {
  return "Usage: camtap-record [OPTION...] FILE\n"
         "       camtap-record --list [-i DEVICE] [-w N -h N -N N -D N]\n"
         "Records video from a camera through camtap into FILE, whose extension says what\n"
         "it becomes: .mp4, .mkv or .h264 (H.264), .webm (VP8) or .ogv/.ogg (Theora);\n"
         "--codec chooses another that the file holds (.mp4: H.264 or AV1; .mkv and .webm:\n"
         "VP8, VP9 or AV1 too). With none of\n"
         "-w -h -N -D, the camera's best offer up to 1280x720 at 30 fps is recorded.\n"
         "It is written under a hidden name beside FILE (.clip.part-PID.mp4 for clip.mp4)\n"
         "and takes FILE's name once it holds frames; a FILE already there is replaced\n"
         "only with -y or a y to the question the recorder then asks on a terminal, and\n"
         "never by a recording that failed. Ctrl-C, or q on a terminal, ends the recording\n"
         "with a playable file; a recorder killed outright leaves the hidden file, which\n"
         "plays up to the cut; the next recording of FILE names such files, and leaves\n"
         "them for you to keep or delete. FILE - writes Matroska to standard output, as it\n"
         "comes, for a player or another program (camtap-record -e - | ffplay -).\n"
         "\n"
         "Recording:\n" +
         own_options_help() +
         "TIME is in seconds (2, 2.5) or as MM:SS or HH:MM:SS, the seconds with an optional\n"
         "fraction (1:30, 00:00:02, 01:02:03.250); a field after a colon is below 60.\n"
         "\n"
         "camtap's options, passed through:\n" +
         passed_through_options() +
         "  --gst-NAME=VALUE                GStreamer's own options, as camtap takes them\n"
         "\n"
         "Exit status: 0 recorded; 1 the recording failed or nothing was recorded;\n"
         "2 bad use (also: FILE exists and neither -y nor your answer let it be replaced,\n"
         "FILE is a folder or a dangling link, or the device is missing or not a camera,\n"
         "with --list too).\n"
         "--list: 0 when a camera was listed, 1 when none was found, 2 as above.\n";
}

std::string version_text() { return std::string("camtap-record (camtap) ") + CAMTAP_VERSION + "\n"; }

// "/v/clip.mp4" with process id 42 gives "/v/.clip.part-42.mp4". The folder stays the same, so
// that the later rename stays within it. leftover_parts builds a sample with id 0 and searches it
// for ".part-0", so the form of this name can't change without that function.
std::string part_name(const std::string& target, long pid) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = target.substr(dir.size());
  const std::size_t dot = name.rfind('.');
  // A dot at the very start marks a hidden file, not an extension: ".clip" is all stem, and its
  // part name is "..clip.part-42".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? std::string() : name.substr(dot);
  return dir + "." + stem + ".part-" + std::to_string(pid) + ext;
}

// Looks only at the extension, in any letter case: "CLIP.MP4" is MP4. A dot before the last slash
// belongs to a folder, so "a.b/clip" has no extension and gives nothing, as does one that is not
// in the table.
std::optional<container> container_for(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const struct {
    const char* ext;
    container kind;
  } table[] = {{"mp4", container::mp4},      {"m4v", container::mp4},       {"mov", container::mp4},
               {"mkv", container::matroska}, {"webm", container::webm},    {"h264", container::annexb},
               {"264", container::annexb},
               {"ogv", container::ogg},      {"ogg", container::ogg}};
  for (const auto& row : table)
    if (ext == row.ext) return row.kind;
  return std::nullopt;
}

bool holds_h264(container kind) { return holds(kind, stream_codec::h264); }

namespace {
// Which file kinds hold which codecs, in the order a file kind's first codec is the one
// recorded when --codec does not say.
const struct {
  // Order matters: codec_for takes the first codec of a row, so MP4 defaults to H.264, WebM to VP8
  // and Ogg to Theora. A row must not be empty, as front() would then be undefined, and a new
  // container needs a row here, or codecs_of treats it as MP4.
  container kind;
  std::vector<stream_codec> codecs;
} held_by[] = {
    {container::mp4, {stream_codec::h264, stream_codec::av1}},
    // Theora only for standard output, where a recording without -e is Theora.
    {container::matroska,
     {stream_codec::h264, stream_codec::vp8, stream_codec::vp9, stream_codec::av1, stream_codec::theora}},
    {container::webm, {stream_codec::vp8, stream_codec::vp9, stream_codec::av1}},
    {container::annexb, {stream_codec::h264}},
    {container::ogg, {stream_codec::theora}},
};

// Returns a reference into the static table, which callers may keep.
const std::vector<stream_codec>& codecs_of(container kind) {
  for (const auto& row : held_by)
    if (row.kind == kind) return row.codecs;
  return held_by[0].codecs;
}
}  // namespace

bool holds(container kind, stream_codec codec) {
  const std::vector<stream_codec>& codecs = codecs_of(kind);
  return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

stream_codec codec_for(container kind) { return codecs_of(kind).front(); }

// Joins the names for a message, with "or" before the last: "H.264 or AV1" for MP4, "VP8, VP9 or
// AV1" for WebM, and a single name as it is.
std::string codecs_held(container kind) {
  std::string text;
  const std::vector<stream_codec>& codecs = codecs_of(kind);
  for (std::size_t i = 0; i < codecs.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == codecs.size() ? " or " : ", ") + codec_name(codecs[i]);
  return text;
}

// Asks holds() for each container, so the answer follows held_by, while the order is that of the
// table here: AV1 gives ".webm, .mp4 or .mkv", Theora ".mkv or .ogv". A new container needs a row
// here as well to be suggested.
std::string extensions_for(stream_codec codec) {
  const struct {
    container kind;
    const char* ext;
  } extensions[] = {{container::webm, ".webm"}, {container::mp4, ".mp4"}, {container::matroska, ".mkv"},
                    {container::annexb, ".h264"}, {container::ogg, ".ogv"}};
  std::vector<std::string> fitting;
  for (const auto& e : extensions)
    if (holds(e.kind, codec)) fitting.emplace_back(e.ext);
  std::string text;
  for (std::size_t i = 0; i < fitting.size(); ++i)
    text += (i == 0 ? "" : i + 1 == fitting.size() ? " or " : ", ") + fitting[i];
  return text;
}

// Names for messages. There is no default case, so a compiler that warns about unhandled enum
// values can point out a new container; "?" is the answer for a value without a case.
const char* container_name(container kind) {
  switch (kind) {
    case container::mp4:
      return "MP4";
    case container::matroska:
      return "Matroska";
    case container::webm:
      return "WebM";
    case container::annexb:
      return "raw H.264";
    case container::ogg:
      return "Ogg";
  }
  return "?";
}

// The name as shown to people. codec_key gives the lower-case word used as a key, and the two must
// not be mixed up.
const char* codec_name(stream_codec codec) {
  switch (codec) {
    case stream_codec::theora:
      return "Theora";
    case stream_codec::h264:
      return "H.264";
    case stream_codec::vp8:
      return "VP8";
    case stream_codec::vp9:
      return "VP9";
    case stream_codec::av1:
      return "AV1";
  }
  return "?";
}

namespace {
// Read in both directions, by codec_named and codec_key, so a word and its codec can't drift
// apart.
const struct {
  const char* name;
  stream_codec codec;
} codec_keys[] = {{"theora", stream_codec::theora}, {"h264", stream_codec::h264}, {"vp8", stream_codec::vp8},
                  {"vp9", stream_codec::vp9}, {"av1", stream_codec::av1}};
}  // namespace

// The match is exact, letter case included: "vp8" is known, "VP8" is not.
std::optional<stream_codec> codec_named(const std::string& codec) {
  for (const auto& n : codec_keys)
    if (codec == n.name) return n.codec;
  return std::nullopt;
}

const char* codec_key(stream_codec codec) {
  for (const auto& n : codec_keys)
    if (codec == n.codec) return n.name;
  return "?";
}

// Theora sets the top bit of the first byte in header packets and clears it in frames. An empty
// packet is no header: it is a frame that repeats the one before.
bool is_theora_header(const std::vector<std::uint8_t>& packet) {
  return !packet.empty() && (packet[0] & 0x80) != 0;
}

// Gives the Ogg granule position of a frame, or nothing for a header. It counts frames as it goes,
// so each packet must pass through once, in stream order, with the identification header first:
// the shift and the number of the first frame come from there.
std::optional<std::uint64_t> theora_granules::next(const std::vector<std::uint8_t>& packet) {
  if (is_theora_header(packet)) {
    // Identification header: "\x80theora", version 3.2.REV at 7..9, and the key frame
    // shift in the 5 bits that follow the 6 quality bits at byte 40.
    if (packet.size() >= 42 && packet[0] == 0x80) {
      // Theora stores its header numbers with the highest byte first. The size check above covers
      // the furthest byte read here, at 29.
      const auto be32 = [&packet](std::size_t at) {
        return std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 |
               std::uint32_t{packet[at + 2]} << 8 | packet[at + 3];
      };
      rate_numerator_ = be32(22);
      rate_denominator_ = be32(26);
      // The five bits lie across two bytes: the low two of byte 40 are the upper part, the top
      // three of byte 41 the lower. With 0 in the first and 0xC0 in the second the shift is 6.
      shift_ = ((packet[40] & 0x03) << 3) | (packet[41] >> 5);
      // Streams of version 3.2.0 number their frames from 0, later ones from 1.
      first_number_ = packet[7] == 3 && packet[8] == 2 && packet[9] == 0 ? 0 : 1;
    }
    return std::nullopt;
  }
  // A data packet whose second bit is clear is a key frame; an empty one repeats the
  // frame before.
  const bool key = !packet.empty() && (packet[0] & 0x40) == 0;
  // Takes the count before this frame and then raises it, so repeated frames use up a number as
  // well.
  const std::uint64_t number = frames_++ + first_number_;
  if (key) key_frame_ = number;
  // The key frame's number goes in the upper bits and the distance from it in the lower ones. With
  // a shift of 6 and numbering from 1, a first key frame gets 1 << 6 = 64 and the frame after it
  // 65.
  return (key_frame_ << shift_) + (number - key_frame_);
}

// Tells how many frames the stream lacks before one shown at pts_ns. It compares that frame's
// place, counted from 0, with the frames next() has counted, so it must be asked before the frame
// itself goes through next(). At 30/1, 100 ms is place 3; with one frame counted so far, 2 are
// missing. A frame that is early or on time gives 0.
std::uint64_t theora_granules::missing_before(std::uint64_t pts_ns) const {
  // Without an identification header, or with a zero in its rate, no place can be worked out; this
  // also keeps the division below from dividing by zero.
  if (rate_numerator_ == 0 || rate_denominator_ == 0) return 0;
  // The frame's place at the stream's rate, to the nearest frame.
  const unsigned __int128 place =
      (static_cast<unsigned __int128>(pts_ns) * rate_numerator_ * 2 + std::uint64_t{rate_denominator_} * 1'000'000'000u) /
      (std::uint64_t{rate_denominator_} * 2'000'000'000u);
  return place > frames_ ? static_cast<std::uint64_t>(place - frames_) : 0;
}

// Rounded down to whole nanoseconds: 33333333 at 30/1. An unknown rate gives 0.
std::uint64_t theora_granules::frame_ns() const {
  return rate_numerator_ == 0 ? 0 : std::uint64_t{rate_denominator_} * 1'000'000'000u / rate_numerator_;
}

// The rate's numerator must not be 0, since after_frames divides by it. For a rate from the
// command line, note_option has refused 0 already.
frame_clock::frame_clock(frame_rate rate) : rate_(rate) {}

// Works from the full count rather than adding up rounded frame lengths, so errors don't pile up:
// at 30/1 three frames are exactly 100000000 ns, where three times 33333333 would fall one short.
// The product is 128 bits wide so that a large count can't overflow it.
std::uint64_t frame_clock::after_frames(std::uint64_t count) const {
  const unsigned __int128 ns = static_cast<unsigned __int128>(count) * 1'000'000'000u *
                               static_cast<unsigned>(rate_.denominator);
  return static_cast<std::uint64_t>(ns / static_cast<unsigned>(rate_.numerator));
}

// Gives each frame a time from the first frame on, and a duration. The camera's capture time is
// preferred, then the data message's time, and without either the time is made from the frame
// rate. It keeps state between calls, so it must be called once per frame, in order.
frame_clock::stamp frame_clock::next(std::uint64_t start_ms, std::uint64_t end_ms,
                                     std::optional<std::uint64_t> capture_us) {
  constexpr std::uint64_t ms = 1'000'000;
  // 0 is a real time only for the very first frame; later it means "unknown".
  const bool known = last_pts_ ? start_ms != 0 : true;
  // On the first call known is true, so the origin is set there, even to 0.
  if (!origin_ms_ && known) origin_ms_ = start_ms;
  // Taken from the first frame only. Both clocks must start at the same frame to be compared
  // below; if the first frame has no capture time, those of later frames are not used.
  if (!origin_us_ && !last_pts_ && capture_us) origin_us_ = capture_us;
  std::optional<std::uint64_t> by_ms, by_capture;
  // A time before the origin is left out, because the unsigned subtraction would wrap to a huge
  // value.
  if (known && origin_ms_ && start_ms >= *origin_ms_) by_ms = (start_ms - *origin_ms_) * ms;
  if (capture_us && origin_us_ && *capture_us >= *origin_us_) by_capture = (*capture_us - *origin_us_) * 1000;
  // The capture time is the frame's own where the data message's time is the same
  // moment: a rate element's frames (repeated, or moved to its rate's grid) have its
  // times, not their camera frame's.
  if (by_capture && by_ms && (*by_capture > *by_ms + 2 * ms || *by_ms > *by_capture + 2 * ms)) by_capture.reset();
  // With the message at 40 ms, a capture time of 41.7 ms is kept and one of 45 ms has just been
  // dropped, as it is more than 2 ms away.
  std::uint64_t pts;
  if (by_capture || by_ms) {
    pts = by_capture ? *by_capture : *by_ms;
    // A ms apart at least: Matroska's times are whole ms.
    if (last_pts_ && pts < *last_pts_ + ms) pts = *last_pts_ + ms;
    // Frames without a time are counted on from this one, so their count starts again at 0.
    anchor_pts_ = pts;
    made_since_ = 0;
  } else {
    // After an anchor at 100 ms and at 30/1, frames without a time get 133.333333 ms, then
    // 166.666666 ms. Each is worked out from the anchor, not from the frame before.
    pts = last_pts_ ? anchor_pts_ + after_frames(++made_since_) : 0;
  }
  // The message's own span is used when its start is known and its end lies later. Otherwise it is
  // one frame at the rate, taken as the difference of two totals, so that a made frame ends
  // exactly where the next made one begins: 33333333 ns for the first after an anchor, 33333334
  // for the second.
  const std::uint64_t duration =
      known && end_ms > start_ms ? (end_ms - start_ms) * ms : after_frames(made_since_ + 1) - after_frames(made_since_);
  last_pts_ = pts;
  end_ns_ = pts + duration;
  return {pts, duration};
}

// Units are decimal: 2340000 bytes show as "2.3 MB", 999 as "999 B".
std::string human_bytes(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1'000'000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1'000)
    std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

// Fractions of a second are cut off, not rounded: 3723.9 gives "1:02:03" and 65 gives "1:05". A
// negative time shows as "0:00".
std::string elapsed_text(double seconds) {
  const long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

std::string progress_line(const tally& t) {
  // N frames span N - 1 intervals, so 31 frames in one second are 30 fps. In the first half second
  // both rates show as 0, as so short a span would make them jump about.
  const double fps = t.seconds > 0.5 && t.frames > 1 ? static_cast<double>(t.frames - 1) / t.seconds : 0;
  const double kbits = t.seconds > 0.5 ? static_cast<double>(t.bytes) * 8 / 1000 / t.seconds : 0;
  char text[192];
  std::snprintf(text, sizeof text,
                "recording %s  %llu frames  %.1f fps  %.0f kbit/s  %s  errors %u  warnings %u",
                elapsed_text(t.seconds).c_str(), static_cast<unsigned long long>(t.frames), fps, kbits,
                human_bytes(t.bytes).c_str(), t.errors, t.warnings);
  return text;
}

std::string waiting_line(double seconds) { return "waiting for the first frame " + elapsed_text(seconds); }

// The capture element is blamed only when H.264 was asked for, -p named an element and that
// element exists. In the other cases the advice is about the device.
std::string no_first_frame(const options& o, bool element_exists) {
  char bound[32];
  std::snprintf(bound, sizeof bound, "%g s", o.start_timeout_s);
  if (o.h264 && !o.capture_element.empty() && element_exists)
    return "the capture element '" + o.capture_element + "' named by -p produced no video within " + bound +
           " (is it an H.264 capture element with a camera source of its own?)";
  return "camtap got no picture from the camera at " + o.device + " within " + bound +
         " (is another program using it? --start-timeout waits longer)";
}

std::string internal_failure(const std::string& camtap_said) {
  // camtap's set-up failures end it with SIGTRAP after one line "Failed ... at line N".
  const struct {
    // The rows are tried from the top and the first match wins, so the longer text for stopping
    // the pipeline must stay above the shorter one it contains, or it would never be reached.
    const char* call;
    const char* plain;
  } table[] = {
      {"gst_element_set_state(pipeline, GST_STATE_PLAYING)", "the on-screen replay could not open the display"},
      {"gst_element_link(appsrc,dbin)",
       "the on-screen replay found no decoder (decodebin, of gstreamer1.0-plugins-base, is missing)"},
      {"gst_element_link(conv,sink)", "the on-screen replay could not connect to a video window"},
      {"gst_element_link_many(appsrc, dec, conv, sink, NULL)",
       "the on-screen replay could not set up its Theora decoder"},
      {"gst_element_set_state(pipeline, GST_STATE_NULL) at line 1608",
       "camtap could not stop the capture to replay it"},
      {"gst_element_set_state(pipeline, GST_STATE_NULL)", "camtap could not stop the replay"},
      {"Failed to set bus ", "camtap could not set up its pipeline"},
      {"Failed to set commander ", "camtap could not read its commands"},
  };
  // Only the first "Failed " counts, up to the end of its line or of the text. Without one the
  // result is empty, which tells the caller there is no such failure to explain.
  const std::size_t at = camtap_said.find("Failed ");
  if (at == std::string::npos) return {};
  const std::size_t end = camtap_said.find('\n', at);
  const std::string line = camtap_said.substr(at, end == std::string::npos ? std::string::npos : end - at);
  for (const auto& row : table)
    if (line.find(row.call) != std::string::npos) return row.plain;
  return "camtap failed inside (" + line + ")";
}

// The order of the tests decides: a device that is no camera is named as such before error numbers
// are looked at, and the plain "Cannot open" comes after them, so that a busy or forbidden device
// gets the more exact advice.
std::string fatal_advice(const std::string& fatal_text, const std::string& device) {
  if (fatal_text.rfind("VIDIOC_QUERYCAP ", 0) == 0 || fatal_text.find("is not a character device") != std::string::npos ||
      fatal_text.find("is no video capture device") != std::string::npos)
    return device + " does not answer as a V4L2 camera; name the camera with -i DEVICE";
  // On Linux, 16 is EBUSY and 13, below, is EACCES. The comma is part of the search so that a
  // longer number starting with the same digits doesn't match.
  if (fatal_text.find(" error 16,") != std::string::npos)
    return device + " is busy: another program is using the camera";
  if (fatal_text.find(" error 13,") != std::string::npos)
    return "camtap may not open " + device + "; check that it is yours to open (the video group)";
  if (fatal_text.rfind("Cannot open", 0) == 0) return "camtap could not open " + device;
  return "the camera stopped working; check its cable and try again";
}

}  // namespace record
