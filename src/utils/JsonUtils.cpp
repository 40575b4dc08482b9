#include "utils/JsonUtils.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "utils/json.hpp"

namespace utils {
namespace {

using json::FlatNode;
using json::FlatTree;
using json::Kind;

// Writes the signing text of a parsed object without recursion: one frame per
// open object or array, each holding a slice of a shared list of children
// (sorted by key for objects, text order for arrays).
class SortedWriter {
 public:
  SortedWriter(const FlatTree& tree, std::string& out, std::vector<std::string>* nulls)
      : t_(tree), out_(out), nulls_(nulls) {}

  void Write(std::string_view skip_key, bool skip) {
    children_.reserve(t_.nodes.size());
    frames_.reserve(8);
    PushObject(0, skip_key, skip);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.pos == f.end) {
        children_.resize(f.start);
        frames_.pop_back();
        continue;
      }
      const Child c = children_[f.pos++];
      const bool in_object = f.object;
      // Of a duplicated key only the last member (in text order) counts.
      if (in_object && f.pos < f.end && children_[f.pos].key == c.key) continue;
      const FlatNode& n = t_.nodes[c.index];
      switch (n.kind) {
        case Kind::String:
          // An empty member text drops out; an empty array element still
          // gives its "#".
          if (n.text_len != 0 || !in_object) {
            out_.append(t_.Text(n));
            out_.push_back('#');
          }
          break;
        case Kind::Number:
          out_.append(json::FormatNumber(n.number));
          out_.push_back('#');
          break;
        case Kind::Bool:
          out_.append(n.boolean ? "true#" : "false#");
          break;
        case Kind::Null:
          if (in_object && nulls_ != nullptr) nulls_->emplace_back(c.key);
          break;
        case Kind::Object:
          PushObject(c.index, {}, false);
          break;
        case Kind::Array:
          // Elements other than objects and texts are treated as member
          // values are: numbers and booleans printed, nulls skipped (with no
          // line, having no key), nested arrays flattened in order.
          PushArray(c.index);
          break;
      }
    }
  }

 private:
  struct Child {
    std::string_view key;
    std::uint32_t index;
  };
  struct Frame {
    std::size_t start, pos, end;
    bool object;
  };

  void PushObject(std::uint32_t index, std::string_view skip_key, bool skip) {
    const std::size_t start = children_.size();
    for (std::uint32_t i = index + 1; i < t_.nodes[index].end; i = t_.nodes[i].end) {
      const std::string_view key = t_.Key(t_.nodes[i]);
      if (skip && key == skip_key) continue;
      children_.push_back({key, i});
    }
    // string_view compares bytes as unsigned char, a prefix first; ties keep
    // text order so that the last duplicate ends each run of equal keys.
    std::sort(children_.begin() + static_cast<std::ptrdiff_t>(start), children_.end(),
              [](const Child& a, const Child& b) {
                const int r = a.key.compare(b.key);
                return r < 0 || (r == 0 && a.index < b.index);
              });
    frames_.push_back({start, start, children_.size(), true});
  }

  void PushArray(std::uint32_t index) {
    const std::size_t start = children_.size();
    for (std::uint32_t i = index + 1; i < t_.nodes[index].end; i = t_.nodes[i].end) {
      children_.push_back({{}, i});
    }
    frames_.push_back({start, start, children_.size(), false});
  }

  const FlatTree& t_;
  std::string& out_;
  std::vector<std::string>* nulls_;
  std::vector<Child> children_;
  std::vector<Frame> frames_;
};

std::pair<std::string, Error> Sorted(const FlatTree& tree, std::string_view skip_key, bool skip,
                                     std::vector<std::string>* nulls) {
  if (tree.nodes.empty() || tree.nodes[0].kind != Kind::Object) return {std::string(), Error()};
  std::string out;
  out.reserve(tree.input.size());
  SortedWriter(tree, out, nulls).Write(skip_key, skip);
  return {std::move(out), Error()};
}

std::pair<std::string, Error> Sorted(std::string_view jsonstr, std::string_view skip_key, bool skip,
                                     std::vector<std::string>* nulls) {
  FlatTree tree;
  if (json::ParseFlat(jsonstr, tree)) return {std::string(), Error()};
  return Sorted(tree, skip_key, skip, nulls);
}

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;               // 62
constexpr unsigned kRejectFrom = 256 / kAlphabetSize * kAlphabetSize;  // 248
constexpr int kRandTries = 8;

}  // namespace

std::pair<std::string, Error> GetMapSortJson(std::string_view jsonstr,
                                             std::vector<std::string>* nulls) {
  return Sorted(jsonstr, {}, false, nulls);
}

std::pair<std::string, Error> GetDelJson(std::string_view jsonstr, std::string_view delname,
                                         std::vector<std::string>* nulls) {
  return Sorted(jsonstr, delname, true, nulls);
}

std::pair<std::string, Error> GetDelJson(const json::FlatTree& tree, std::string_view delname,
                                         std::vector<std::string>* nulls) {
  return Sorted(tree, delname, true, nulls);
}

std::string IsNull(const std::vector<std::string>& arr) {
  if (arr.empty()) return "error";
  return arr.front();
}

// The text becomes an AES key, so it comes from the system's secure source
// rather than a clock-seeded generator, whose output is guessable.
std::string GetRandomString(long long l) {
  std::string s;
  if (l <= 0) return s;
  const auto want = static_cast<unsigned long long>(l);
  s.reserve(static_cast<std::size_t>(std::min<unsigned long long>(want, 4096)));
  unsigned char buf[64];
  int failures = 0;
  while (s.size() < want) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      ERR_clear_error();
      if (++failures < kRandTries) continue;
      break;
    }
    for (unsigned char b : buf) {
      // Bytes from 248 up would favour the first eight characters.
      if (b < kRejectFrom && s.size() < want) s.push_back(kAlphabet[b % kAlphabetSize]);
    }
  }
  if (s.size() < want) {
    try {
      std::random_device rd;
      std::uniform_int_distribution<unsigned> pick(0, kAlphabetSize - 1);
      while (s.size() < want) s.push_back(kAlphabet[pick(rd)]);
    } catch (...) {
      // No secure source at all: an empty key makes the encryption fail
      // visibly instead of using a weak one.
      s.clear();
    }
  }
  return s;
}

}  // namespace utils
