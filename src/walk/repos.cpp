/*
 * Keeps a cached list of owner/name repositories and settles a spoken name or sentence against it.
 * Repos hands out the current list and, once it is stale, starts a background load that merges gh
 * listings with the remotes of local clones and swaps in a new list under mu_. Find and Named
 * match against such a snapshot without the lock, so a refresh cannot disturb a match in progress.
 * The matching goes from exact names through normalised keys to edit distance, and a RepoMatch
 * says whether the result is settled, ambiguous or merely close.
 */
#include "walk/repos.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "json/parse.h"
#include "walk/tables.h"
#include "walk/text.h"

#include <nlohmann/json.hpp>

namespace pellora::walk {

namespace {

base::Duration roundToMillisecond(base::Duration d) {
  // Adding half a millisecond before the truncating cast rounds to the nearest: 1499.6 ms becomes
  // 1500 ms.
  const auto half = std::chrono::microseconds(500);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d + half);
}

std::string repoOwnerText(const std::string& owner) { return base::TrimSpace(owner).empty() ? "(mine)" : owner; }

// Splits at the first slash and normalises each side. full glues the two together, so a name
// spoken without its slash can equal it. Without a slash the whole text becomes the owner and name
// stays empty.
repoKeys keysOf(const std::string& repo) {
  repoKeys k;
  k.repo = repo;
  const auto slash = repo.find('/');
  k.owner = normalize(std::string_view(repo).substr(0, slash));
  k.name = slash == std::string::npos ? std::string() : normalize(std::string_view(repo).substr(slash + 1));
  k.full = k.owner + k.name;
  return k;
}

// Scales the distance by the longer text: "notez" against "notes" is 1/5 = 0.2. Two empty texts
// would divide zero by zero, so the caller must rule that out, as closeRepos does.
double relativeDistance(const std::string& a, const std::string& b) {
  return static_cast<double>(editDistance(a, b)) / static_cast<double>(std::max(a.size(), b.size()));
}

void settleFrom(RepoMatch& m, std::vector<std::string> found) {
  if (found.size() == 1) {
    m.Repo = std::move(found[0]);
  } else if (found.size() > 1) {
    m.Candidates = std::move(found);
  }
}

}  // namespace

std::string ghDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// The order of the checks is the priority. A set Repo wins even when Close is filled, which is how
// a Verbatim name passes without an error.
std::optional<base::Error> RepoMatch::Err() const {
  if (!Repo.empty()) return std::nullopt;
  if (!Candidates.empty()) return base::Error(base::Sprintf("%s could be %s. Ask Tavi which one", Heard, orList(Candidates)));
  if (!Close.empty()) {
    return base::Error(
        base::Sprintf("I could not find a repository called %s. The closest I know are %s", Heard, orList(Close)));
  }
  if (Unindexed) {
    return base::Error(
        base::Sprintf("I could not look up which repository %s is right now; say it as owner/name", Heard));
  }
  return base::Error(base::Sprintf("I could not find a repository called %s among the ones Tavi can reach", Heard));
}

std::string RepoMatch::Tried() const {
  std::string out = Repo.empty() ? Heard : Repo;
  if (!Repo.empty() && !Heard.empty() && base::ToLower(Repo) != base::ToLower(Heard)) {
    out = Repo + " (heard as " + Heard + ")";
  }
  std::vector<std::string> others;
  for (const std::string& c : Close) {
    if (base::ToLower(c) != base::ToLower(Repo)) others.push_back(c);
  }
  if (!others.empty()) out += ". Close matches: " + base::Join(others, ", ");
  return out;
}

RepoIndex::~RepoIndex() {
  // Cancelling first keeps the join from waiting out LoadLimit. The join is needed because load
  // uses the members until it returns, and mu_ must not be held here, as load takes it to finish.
  stop_.Cancel();
  if (loader_.joinable()) loader_.join();
}

base::Time RepoIndex::now() const { return Now ? Now() : base::Time::Now(); }

int RepoIndex::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

RepoIndex::List RepoIndex::Repos(const base::Context& ctx) {
  std::shared_ptr<Signal> wait;
  {
    std::lock_guard lock(mu_);
    // Now is called with mu_ held, here and in load, so it must not call back into this index.
    const base::Time t = now();
    const base::Duration every = Every > base::Duration::zero() ? Every : std::chrono::hours(1);
    const base::Duration retry = Retry > base::Duration::zero() ? Retry : std::chrono::minutes(5);
    const bool fresh = !at_.IsZero() && t.Sub(at_) < every;
    const bool recent = !tried_.IsZero() && t.Sub(tried_) < retry;
    // at_ dates the last load with an answered listing, tried_ the last start. After a failed load
    // askers get the old list until Retry has passed. While a load runs, recent is usually true as
    // well, so the test of loading_ lets an asker with an empty list go on and wait.
    if (fresh || (recent && !loading_)) return repos_;
    if (!loading_) {
      // Set under mu_ before the thread starts, so a later asker finds it and shares this load
      // instead of starting another.
      loading_ = std::make_shared<Signal>();
      tried_ = t;
      // A load that ended has left mu_ for good, so this join is short.
      if (loader_.joinable()) loader_.join();
      loader_ = std::thread([this, done = loading_] { load(done); });
    }
    if (!repos_->empty()) return repos_;
    wait = loading_;
  }
  // The lock around the notify closes the gap between the waiter's check of its condition and its
  // going to sleep; a wake falling there would be lost and the asker would sit out AskWait.
  const auto callback = ctx.OnDone([wait] {
    std::lock_guard lock(wait->mu);
    wait->cv.notify_all();
  });
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait_for(lock, AskWait, [&] { return wait->fired || ctx.Done(); });
  }
  ctx.RemoveCallback(callback);
  std::lock_guard lock(mu_);
  return repos_;
}

// Lists each owner on a thread of its own while this thread asks for the organisations and reads
// local remotes, so Run and Logf must bear concurrent calls. A failed command does not end the
// load: it still publishes a list and wakes its askers.
void RepoIndex::load(std::shared_ptr<Signal> done) {
  const base::SteadyTime began = base::SteadyNow();
  const base::Context ctx = stop_.WithTimeout(LoadLimit);
  const auto run = [this](const base::Context& c, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args) {
    if (!Run) return catchup::Output{"", base::Error("no command runner")};
    return Run(c, dir, program, args);
  };
  const auto log = [this](std::string_view format, const auto&... args) {
    if (Logf) (*Logf)(format, args...);
  };

  std::mutex tableMu;
  std::set<std::string> seen;  // lower-cased names
  std::vector<std::string> written;
  int listed = 0, listings = 0;
  // Keeps a name only with text on both sides of its first slash, and only the first spelling of
  // names equal but for case: after "acme/Ledger", "acme/ledger" is dropped. The order of calls
  // therefore decides the spelling.
  const auto add = [&](std::string name) {
    name = base::TrimSpace(name);
    const auto slash = name.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) return;
    std::lock_guard lock(tableMu);
    if (seen.insert(base::ToLower(name)).second) written.push_back(std::move(name));
  };
  const auto listOwner = [&](const std::string& owner) {
    std::vector<std::string> args = {"repo", "list"};
    if (!owner.empty()) args.push_back(owner);
    for (const char* a : {"--limit", "1000", "--json", "nameWithOwner"}) args.emplace_back(a);
    catchup::Output o = run(ctx, ghDir(), "gh", args);
    if (!o.ok()) {
      log("walk: repo index: gh repo list %s failed: %v", repoOwnerText(owner), *o.err);
      return;
    }
    auto parsed = json::Parse(o.out);
    // Entries that are null or lack the name go in as empty strings: they count towards listed,
    // and add drops them later. An entry of a wrong type rejects the whole listing. So
    // [{"nameWithOwner":"acme/a"},{}] counts 2 and adds 1.
    std::vector<std::string> names;
    bool isList = parsed && parsed->is_array();
    if (isList) {
      for (const auto& item : *parsed) {
        if (item.is_null()) {
          names.emplace_back();
          continue;
        }
        if (!item.is_object()) {
          isList = false;
          break;
        }
        auto it = item.find("nameWithOwner");
        if (it == item.end() || it->is_null()) {
          names.emplace_back();
        } else if (it->is_string()) {
          names.push_back(it->get<std::string>());
        } else {
          isList = false;
          break;
        }
      }
    }
    if (!isList) {
      log("walk: repo index: gh repo list %s gave no list", repoOwnerText(owner));
      return;
    }
    {
      // Released before the loop below, since add locks tableMu itself and the mutex is not
      // recursive.
      std::lock_guard lock(tableMu);
      listed += static_cast<int>(names.size());
      listings += 1;
    }
    for (std::string& n : names) add(std::move(n));
  };

  std::vector<std::thread> tasks;
  tasks.emplace_back(listOwner, std::string());
  catchup::Output orgs = run(ctx, ghDir(), "gh", {"api", "user/orgs"});
  if (!orgs.ok()) {
    log("walk: repo index: gh api user/orgs failed: %v", *orgs.err);
  } else if (auto parsed = json::Parse(orgs.out); parsed && parsed->is_array()) {
    for (const auto& org : *parsed) {
      if (!org.is_object()) continue;
      auto it = org.find("login");
      if (it == org.end() || !it->is_string()) continue;
      std::string login = it->get<std::string>();
      if (!login.empty()) tasks.emplace_back(listOwner, std::move(login));
    }
  }
  // Local clones' names are added after the listings, so GitHub's spelling
  // of a name wins over a remote's however the threads run.
  std::vector<std::string> local;
  if (Local) {
    const re2::RE2& remote = *patterns().githubRemoteRe;
    for (const std::string& dir : Local()) {
      catchup::Output o = run(ctx, dir, "git", {"remote", "-v"});
      if (!o.ok()) continue;
      for (const std::string& line : lines(o.out)) {
        const std::vector<std::string> fields = base::Fields(line);
        // A line of git remote -v holds the remote's name, its URL and (fetch) or (push), so the
        // URL is the second field. The paired lines yield the same name twice; add keeps one.
        if (fields.size() < 2) continue;
        std::string owner, name;
        if (re2::RE2::PartialMatch(fields[1], remote, &owner, &name)) local.push_back(owner + "/" + name);
      }
    }
  }
  for (std::thread& t : tasks) t.join();
  for (std::string& name : local) add(std::move(name));

  std::vector<std::string> fresh = written;
  std::sort(fresh.begin(), fresh.end());
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    loading_.reset();
    reads_ += 1;
    // One answered listing is enough to replace the list and call it fresh. With none, at_ stays
    // as it was, so Retry paces the next load, and old names not found again are carried over: old
    // {acme/ledger, bolt/site} and a new acme/other give three names.
    if (listings > 0) {
      at_ = now();
    } else {
      for (const std::string& old : *repos_) {
        if (!seen.contains(base::ToLower(old))) fresh.push_back(old);
      }
      std::sort(fresh.begin(), fresh.end());
    }
    // A new vector takes the old one's place and the old one is not edited, so lists already
    // handed out stay unchanged for their holders.
    repos_ = std::make_shared<const std::vector<std::string>>(std::move(fresh));
    count = repos_->size();
  }
  {
    // Fired after repos_ is in place, so an asker woken by it reads the new list.
    std::lock_guard lock(done->mu);
    done->fired = true;
  }
  done->cv.notify_all();
  log("walk: repo index: %d repositories (%d from %d GitHub listings) in %s", count, listed, listings,
      base::FormatDuration(roundToMillisecond(base::SteadyNow() - began)));
}

RepoIndex::List Repos(RepoIndex* index, const base::Context& ctx) {
  if (index == nullptr) return std::make_shared<const std::vector<std::string>>();
  return index->Repos(ctx);
}

int Reads(const RepoIndex* index) { return index == nullptr ? 0 : index->Reads(); }

RepoMatch Find(RepoIndex* index, const base::Context& ctx, std::string_view heard,
               const std::vector<std::string>& hints) {
  if (index != nullptr) return index->Find(ctx, heard, hints);
  return findHeard({}, heard, hints);  // an absent index is an empty one
}

RepoMatch Named(RepoIndex* index, const base::Context& ctx, std::string_view sentence) {
  if (index != nullptr) return index->Named(ctx, sentence);
  RepoMatch m;
  m.Heard = base::TrimSpace(sentence);
  return m;
}

// Works row by row: prev[j] is the distance from the first i-1 bytes of a to the first j bytes of
// b, and cur is the row for i. The swap leaves the finished row in prev. "flaw" to "lawn" gives 2:
// drop the f, add an n.
int editDistance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Two rows, kept per thread so that matching a large index allocates once.
  thread_local std::vector<int> prev, cur;
  prev.assign(b.size() + 1, 0);
  cur.assign(b.size() + 1, 0);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Containment counts from three heard bytes on. Otherwise one edit is allowed, or one per five
// bytes of the indexed owner if that is more: 2 for 10 bytes. "ac" fails for "acme", being too
// short and two edits away.
bool ownerSounds(std::string_view h, std::string_view o) {
  if (h.empty() || o.empty()) return false;
  if (h.size() >= 3 && (h.find(o) != std::string_view::npos || o.find(h) != std::string_view::npos)) return true;
  return editDistance(h, o) <= std::max<int>(1, static_cast<int>(o.size() / 5));
}

std::vector<std::string> closeRepos(const std::vector<repoKeys>& keys, std::string_view heard,
                                    const std::vector<std::string>& hints) {
  const std::string nh = normalize(heard);
  const auto slash = heard.find('/');
  const std::string nn = slash == std::string_view::npos ? nh : normalize(heard.substr(slash + 1));
  std::vector<std::string> variants;
  for (const std::string& hint : hints) {
    const std::string ns = normalize(hint);
    if (ns.empty()) continue;
    variants.push_back(nh + ns);
    variants.push_back(ns + nh);
    variants.push_back(ns);
  }
  struct scored {
    std::string repo;
    double d;
  };
  std::vector<scored> kept;
  for (const repoKeys& k : keys) {
    double d = 1;
    // A distance is at least the difference of the lengths: a pair whose
    // lengths alone put it at d or beyond cannot lower d and is not measured.
    const auto lower = [&d](const std::string& a, const std::string& b) {
      if (a.empty() || b.empty()) return;
      const double longer = static_cast<double>(std::max(a.size(), b.size()));
      const double apart = static_cast<double>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
      if (apart / longer >= d) return;
      d = std::min(d, relativeDistance(a, b));
    };
    lower(nh, k.full);
    lower(nn, k.name);
    for (const std::string& v : variants) {
      lower(v, k.full);
      lower(v, k.name);
    }
    // Containment caps the score at 0.2, with a four-byte minimum so that tiny names do not turn
    // up inside everything. When the indexed name is the longer one, the heard part must cover 60%
    // of it: "ledger" is 6 of the 9 bytes of "ledgerapi", and 60 >= 54.
    if (k.name.size() >= 4) {
      if (nh.find(k.name) != std::string::npos) {
        d = std::min(d, 0.2);
      } else if (nn.size() >= 4 && k.name.find(nn) != std::string::npos && 10 * nn.size() >= 6 * k.name.size()) {
        d = std::min(d, 0.2);
      }
    }
    // The limit just admits one edit in three, such as 3/9 = 0.333.
    if (d <= 0.34) kept.push_back(scored{k.repo, d});
  }
  // Stable, so equal scores stay in list order.
  std::stable_sort(kept.begin(), kept.end(), [](const scored& a, const scored& b) { return a.d < b.d; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) out.push_back(kept[i].repo);
  return out;
}

RepoMatch RepoIndex::Find(const base::Context& ctx, std::string_view heard, const std::vector<std::string>& hints) {
  const List list = Repos(ctx);
  return findHeard(*list, heard, hints);
}

// Tries the strictest rule first and stops at the first that yields a hit: the exact owner/name,
// the whole text as a glued key, then the name with a like-sounding owner. Near names are gathered
// only when these fail.
RepoMatch findHeard(const std::vector<std::string>& listed, std::string_view heard,
                    const std::vector<std::string>& hints) {
  RepoMatch m;
  const std::string text = base::Trim(base::TrimSpace(heard), "`'\".,;:!?#");
  m.Heard = text;
  const std::vector<std::string>* list = &listed;
  std::string owner, name;
  const bool ownerHeard = re2::RE2::PartialMatch(text, *patterns().ownerNameRe, &owner, &name);
  if (!ownerHeard) name = text;
  if (list->empty()) {
    m.Unindexed = true;
    if (ownerHeard) {
      m.Repo = owner + "/" + name;
      m.Verbatim = true;
    }
    return m;
  }
  std::vector<repoKeys> keys;
  keys.reserve(list->size());
  for (const std::string& r : *list) keys.push_back(keysOf(r));

  if (ownerHeard) {
    const std::string said = base::ToLower(owner + "/" + name);
    for (const std::string& r : *list) {
      if (base::ToLower(r) == said) {
        m.Repo = r;
        return m;
      }
    }
  }

  // Hints are tried on both sides: "acme" with the hint "ledger api" gives the key of
  // acme/ledger-api.
  std::set<std::string> wanted = {normalize(text)};
  for (const std::string& hint : hints) {
    const std::string h = base::TrimSpace(hint);
    if (h.empty()) continue;
    wanted.insert(normalize(text + h));
    wanted.insert(normalize(h + text));
  }
  std::vector<std::string> found;
  for (const repoKeys& k : keys) {
    if (wanted.contains(k.full)) found.push_back(k.repo);
  }
  if (!found.empty()) {
    settleFrom(m, std::move(found));
    return m;
  }

  const std::string nn = normalize(name);
  if (!nn.empty()) {
    const std::string no = normalize(owner);
    for (const repoKeys& k : keys) {
      if (k.name != nn) continue;
      if (ownerHeard && !ownerSounds(no, k.owner)) continue;
      found.push_back(k.repo);
    }
    if (!found.empty()) {
      settleFrom(m, std::move(found));
      return m;
    }
  }

  // Filled even when the name is then taken verbatim, so that Tried can still show the near names.
  m.Close = closeRepos(keys, text, hints);
  if (ownerHeard) {
    m.Repo = owner + "/" + name;
    m.Verbatim = true;
  }
  return m;
}

RepoMatch RepoIndex::Named(const base::Context& ctx, std::string_view sentence) {
  const List list = Repos(ctx);
  for (std::string_view form : allMatches(*patterns().ownerNameInTextRe, sentence)) {
    const auto slash = form.find('/');
    // A dot before the slash marks a host such as github.com, since GitHub owner names hold no
    // dots.
    if (form.substr(0, slash).find('.') != std::string_view::npos) continue;
    std::string joined;
    for (char c : form) {
      if (c != ' ') joined.push_back(c);
    }
    RepoMatch m = findHeard(*list, joined, {});
    // Verbatim results are passed over: in free speech "and/or" has the same shape as owner/name,
    // so only a form the index confirms counts.
    if ((!m.Repo.empty() && !m.Verbatim) || !m.Candidates.empty()) return m;
  }
  RepoMatch result;
  result.Heard = base::TrimSpace(sentence);
  if (list->empty()) return result;

  std::vector<std::string> spoken;
  {
    std::string cur;
    const std::string lower = base::ToLower(sentence);
    auto flush = [&] {
      std::string w = base::Trim(cur, "-_.");
      if (!w.empty()) spoken.push_back(std::move(w));
      cur.clear();
    };
    for (char c : lower) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
        cur.push_back(c);
      } else {
        flush();
      }
    }
    flush();
  }

  std::map<std::string, std::vector<std::string>> byFull, byName;
  for (const std::string& r : *list) {
    const repoKeys k = keysOf(r);
    byFull[k.full].push_back(r);
    byName[k.name].push_back(r);
  }
  const auto& stop = words().stopWords;
  // Tries each run of n words, longest first, and stops at the first length with a hit, so "bolt
  // notes" beats "notes". Hits of that length are pooled in the set, sorted and unique; phrase
  // keeps the first one heard.
  const auto search = [&](const std::map<std::string, std::vector<std::string>>& table, std::size_t longest) {
    std::set<std::string> found;
    std::string phrase;
    for (std::size_t n = longest; n >= 1; --n) {
      for (std::size_t i = 0; i + n <= spoken.size(); ++i) {
        if (n == 1 && (stop.contains(spoken[i]) || normalize(spoken[i]).size() < 3)) continue;
        std::string glued, spaced;
        for (std::size_t k = i; k < i + n; ++k) {
          glued += spoken[k];
          if (k > i) spaced += " ";
          spaced += spoken[k];
        }
        auto it = table.find(normalize(glued));
        if (it == table.end()) continue;
        found.insert(it->second.begin(), it->second.end());
        if (phrase.empty()) phrase = spaced;
      }
      if (!found.empty()) break;
    }
    return std::pair{std::vector<std::string>(found.begin(), found.end()), phrase};
  };

  if (auto [found, phrase] = search(byFull, 4); !found.empty()) {
    result.Heard = phrase;
    settleFrom(result, std::move(found));
    return result;
  }
  auto [found, phrase] = search(byName, 3);
  if (found.empty()) return result;
  result.Heard = phrase;
  if (found.size() == 1) {
    result.Repo = found[0];
    return result;
  }
  // One name under several owners is a question for the user. Different names, as in "compare
  // ledger-ui and notes", leave the match unsettled with just Heard set.
  const std::string first = keysOf(found[0]).name;
  bool sameName = true;
  for (const std::string& f : found) sameName = sameName && keysOf(f).name == first;
  if (sameName) result.Candidates = std::move(found);
  return result;
}

}  // namespace pellora::walk
