#pragma once
// JSON of the message records: one encoder and one decoder for all of them,
// both driven by the records' descriptions (record.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/models.hpp"
#include "utils/json.hpp"

namespace models {

// Compact JSON object with every field in declaration order under its key,
// empty texts included; an answer's ResponseObject members come after its
// own. Payer nests as an object; ProductDetails is null when never filled
// and [] when filled with nothing. Texts use the wire escapes of
// utils::json::AppendString. Cannot fail.
template <Record T>
std::string Encode(const T& record);

// Decodes one JSON object into out. Members are applied in text order, so
// a later duplicate wins; a key matches the field with exactly that key,
// else one equal to it ignoring letter case. ResponseObject members match
// at the top level. Unknown members are ignored; null leaves a field as it
// was. A value of the wrong kind leaves its field as it was and is reported
// (the first such error is returned) while the other members are still
// decoded. Text that is not JSON, or JSON that is not an object, leaves out
// untouched and is an error; a top-level null is a no-op.
// out is filled, not cleared: pass a fresh record.
template <Record T>
base::Error Decode(std::string_view text, T& out);
// The same on a text already parsed (successfully): what the envelope unit
// parsed for the signing text is decoded without a second parse.
template <Record T>
base::Error Decode(const utils::json::FlatTree& tree, T& out);

// The order's "productDetails" form text as a list: "[]" gives an empty
// list, "null" no list; an array gives its elements, members of the wrong
// kind left empty and reported. Text that is not JSON (such as "error" for
// an absent form key) or is not an array leaves out untouched and is an
// error.
base::Error DecodeProductDetails(std::string_view text, ProductList& out);

// ---- The walkers behind them ----

namespace codec {

using utils::json::FlatTree;
using utils::json::Kind;

template <class M>
struct IsList : std::false_type {};
template <Record E>
struct IsList<std::optional<std::vector<E>>> : std::true_type {};

// Where a value sits, for the error text; built only when an error is kept.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // empty for an array element and for the root
  std::size_t index = 0;
};

// Keeps the first error only: it names the member that went wrong first,
// and the rest of the answer is still decoded. type is the Go-style name of
// the field's type ("string", "models.Payer", "[]models.ProductDetail").
void TypeError(base::Error& err, Kind got, const Path& at, std::string_view prefix,
               std::string_view type);

// Equal but for letter case: ASCII letters fold, and so do U+017F (long s)
// and U+212A (Kelvin sign), which simple case folding maps to 's' and 'k'.
// want is one of our ASCII keys.
bool FoldEqual(std::string_view got, std::string_view want);

template <Record T>
std::size_t SizeHint(const T& record);

template <class M>
std::size_t ValueSizeHint(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.size() + 2;
  } else if constexpr (IsList<M>::value) {
    if (!v) return 4;
    std::size_t n = 2;
    for (const auto& e : *v) n += SizeHint(e) + 1;
    return n;
  } else {
    return SizeHint(v);
  }
}

template <Record T>
std::size_t SizeHint(const T& record) {
  return std::apply(
      [&](const auto&... f) {
        return (std::size_t{2} + ... + (f.prefix.size() + ValueSizeHint(record.*f.member)));
      },
      FieldsOf<T>());
}

template <Record T>
void AppendRecord(std::string& out, const T& record);

template <class M>
void AppendValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    utils::json::AppendString(out, v);
  } else if constexpr (IsList<M>::value) {
    if (!v) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) out.push_back(',');
      AppendRecord(out, (*v)[i]);
    }
    out.push_back(']');
  } else {
    AppendRecord(out, v);
  }
}

template <Record T>
void AppendRecord(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        // Keys are plain ASCII identifiers and need no escaping.
        ((out.append(f.start(first)), first = false, AppendValue(out, record.*f.member)), ...);
      },
      FieldsOf<T>());
  out.push_back('}');
}

// The type names of the error texts.
template <class M>
struct TypeName {
  static constexpr std::string_view prefix = "";
  static constexpr std::string_view name = "string";
};
template <Record E>
struct TypeName<E> {
  static constexpr std::string_view prefix = "models.";
  static constexpr std::string_view name = RecordName<E>();
};
template <Record E>
struct TypeName<std::optional<std::vector<E>>> {
  static constexpr std::string_view prefix = "[]models.";
  static constexpr std::string_view name = RecordName<E>();
};

template <class M>
void Mistyped(base::Error& err, Kind got, const Path& at) {
  TypeError(err, got, at, TypeName<M>::prefix, TypeName<M>::name);
}

template <Record T>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key()...}; },
    FieldsOf<T>());

template <Record T>
std::size_t FieldIndex(std::string_view key) {
  const auto& keys = kKeys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (FoldEqual(key, keys[i])) return i;
  }
  return keys.size();
}

template <Record T>
void DecodeObject(const FlatTree& t, std::uint32_t index, T& out, const Path& at, base::Error& err);

template <class M>
void DecodeValue(const FlatTree& t, std::uint32_t index, M& field, const Path& at,
                 base::Error& err) {
  const utils::json::FlatNode& v = t.nodes[index];
  if constexpr (IsList<M>::value) {
    // null clears the list; any other non-array is refused.
    if (v.kind == Kind::Null) {
      field.reset();
      return;
    }
    if (v.kind != Kind::Array) {
      Mistyped<M>(err, v.kind, at);
      return;
    }
    if (!field) field.emplace();
    // Elements already present are decoded into, like the fields of a
    // record; the list ends up as long as the array.
    std::size_t n = 0;
    for (std::uint32_t i = index + 1; i < v.end; i = t.nodes[i].end) ++n;
    field->resize(n);
    std::size_t k = 0;
    for (std::uint32_t i = index + 1; i < v.end; i = t.nodes[i].end, ++k) {
      DecodeValue(t, i, (*field)[k], Path{&at, {}, k}, err);
    }
  } else {
    if (v.kind == Kind::Null) return;
    if constexpr (std::is_same_v<M, std::string>) {
      if (v.kind == Kind::String) {
        field.assign(t.Text(v));
        return;
      }
    } else {
      if (v.kind == Kind::Object) {
        DecodeObject(t, index, field, at, err);
        return;
      }
    }
    Mistyped<M>(err, v.kind, at);
  }
}

template <Record T, std::size_t... I>
void DecodeField(std::size_t field, const FlatTree& t, std::uint32_t index, T& out, const Path& at,
                 base::Error& err, std::index_sequence<I...>) {
  constexpr auto fields = FieldsOf<T>();
  (void)((field == I ? (DecodeValue(t, index, out.*std::get<I>(fields).member,
                                    Path{&at, std::get<I>(fields).key(), 0}, err),
                        true)
                     : false) ||
         ...);
}

template <Record T>
void DecodeObject(const FlatTree& t, std::uint32_t index, T& out, const Path& at,
                  base::Error& err) {
  for (std::uint32_t i = index + 1; i < t.nodes[index].end; i = t.nodes[i].end) {
    const std::size_t field = FieldIndex<T>(t.Key(t.nodes[i]));
    if (field < kFieldCount<T>) {
      DecodeField(field, t, i, out, at, err, std::make_index_sequence<kFieldCount<T>>{});
    }
  }
}

}  // namespace codec

template <Record T>
std::string Encode(const T& record) {
  std::string out;
  out.reserve(codec::SizeHint(record) + 16);
  codec::AppendRecord(out, record);
  return out;
}

template <Record T>
base::Error Decode(const utils::json::FlatTree& tree, T& out) {
  base::Error err;
  // A text that did not parse leaves no tree: nothing to decode.
  if (tree.nodes.empty()) return base::Error("not JSON");
  const codec::Path at{nullptr, RecordName<T>(), 0};
  if (tree.nodes[0].kind == codec::Kind::Object) {
    codec::DecodeObject(tree, 0, out, at, err);
  } else if (tree.nodes[0].kind != codec::Kind::Null) {
    codec::Mistyped<T>(err, tree.nodes[0].kind, at);
  }
  return err;
}

template <Record T>
base::Error Decode(std::string_view text, T& out) {
  codec::FlatTree tree;
  if (base::Error e = utils::json::ParseFlat(text, tree)) return e;
  return Decode(tree, out);
}

}  // namespace models
