/*
 * Builds the mute grammar from one table that pairs each pattern's name and source with the field
 * it fills. A loop compiles the rows in turn and moves each result into place. The first row that
 * fails ends the build with its error, so a grammar that is returned has all its fields set.
 */
#include "daemon/attendance/mute_phrases.h"

#include <re2/re2.h>

#include <string_view>

#include "base/format.h"
#include "daemon/core/tables.h"

namespace pellora::daemon {

// The special members are defaulted here because the header only forward-declares RE2, and
// unique_ptr needs the complete type to destroy one.
mutePhrases::mutePhrases() = default;
mutePhrases::mutePhrases(mutePhrases&&) noexcept = default;
mutePhrases& mutePhrases::operator=(mutePhrases&&) noexcept = default;
mutePhrases::~mutePhrases() = default;

base::Result<mutePhrases> newMutePhrases() {
  struct Source {
    std::string_view name;
    std::string_view source;
    Pattern mutePhrases::*field;
  };
  // The time, "forever" and "all" patterns start with a space and end at $, so they match only a
  // tail. In "mute all from sorrelby" group 1 is "all" and group 2 "sorrelby"; a bare "mute
  // everything" lacks "from" or "of", so "everything" lands in group 2.
  static constexpr Source kSources[] = {
      {"asked",
       R"re(^(?:what'?s|what is|what are|which sessions are|which ones are|which are|who'?s|who is|is anything|is anyone|is any session|are any sessions|is there anything)(?: still)? (?:muted|on mute|silenced)(?: right now| now| at the moment| still)?$|^(?:list|show me|tell me)(?: the| what'?s)? muted(?: sessions| ones)?$|^muted sessions$)re",
       &mutePhrases::asked},
      {"unmute", R"re(^(?:unmute|un mute|unsilence)(?: (.+))?$)re", &mutePhrases::unmute},
      {"mute",
       R"re(^(?:mute|silence|hush|shush)(?: (?:the )?notifications? (?:from|for))?(?: (everything|all) (?:from|of))? (.+)$)re",
       &mutePhrases::mute},
      {"forHour", R"re(\s+for (?:an|one|1|a single) hour$)re", &mutePhrases::forHour},
      {"forHalf", R"re(\s+for half an hour$)re", &mutePhrases::forHalf},
      {"forN", R"re(\s+for (\w+) (hours?|minutes?|mins?)$)re", &mutePhrases::forN},
      {"forMorning",
       R"re(\s+(?:(?:until|till|til) (?:tomorrow(?: morning)?|the morning|morning)|overnight|for the night)$)re",
       &mutePhrases::forMorning},
      {"forever",
       R"re(\s+(?:until i unmute (?:it|them)|until i say so|until further notice|indefinitely|for good)$)re",
       &mutePhrases::forever},
      {"all",
       R"re(\s+(?:completely|entirely|totally|including (?:its |their )?questions|questions too|and (?:its|their) questions(?: too)?)$)re",
       &mutePhrases::all},
      {"trim", R"re(^(?:the |session |project )+|(?: session| sessions| project|'s)+$)re",
       &mutePhrases::trim},
  };
  mutePhrases grammar;
  for (const auto& s : kSources) {
    auto re = compilePattern(base::Sprintf("%s of the mute grammar", s.name), s.source);
    if (!re) return base::Fail(re.error());
    grammar.*s.field = std::move(*re);
  }
  return grammar;
}

}  // namespace pellora::daemon
