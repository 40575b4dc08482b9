#pragma once
// How a message record is declared: once, each member beside its JSON key.
//
//   QP_RECORD(Kaptcha,
//             (MerchantId, "merchantId")
//             (BindCardId, "bindCardId")
//             (Hmac, "hmac"))
//
// declares the plain aggregate struct Kaptcha with std::string members in
// that order, and its description: for each member its JSON key, its C++
// name and its member pointer, in wire order. A third element gives a member
// another type: (Payer, "payer", models::Payer). QP_ANSWER declares an
// answer: the struct derives from ResponseObject, whose members follow the
// record's own in the description, as on the wire.
//
// The description is found by argument-dependent lookup, so that nothing
// else lists the records: FieldsOf<T>() and RecordName<T>() below.
#include <boost/preprocessor/comparison/equal.hpp>
#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/size.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

namespace models {

// One member of a record. prefix is the member's start in compact JSON,
// ,"key": so that encoding appends it in one piece.
template <class C, class M>
struct Field {
  using Member = M;
  std::string_view prefix;
  std::string_view name;  // the C++ member name
  M C::*member;

  constexpr std::string_view key() const { return prefix.substr(2, prefix.size() - 4); }
  // Without the comma for the first member of an object.
  constexpr std::string_view start(bool first) const { return first ? prefix.substr(1) : prefix; }
};

template <class C, class M>
constexpr Field<C, M> MakeField(std::string_view prefix, std::string_view name, M C::*member) {
  return {prefix, name, member};
}

// A record is a type with a description.
template <class T>
concept Record = requires(const T* p) {
  QpFields(p);
  QpName(p);
};

template <Record T>
constexpr auto FieldsOf() {
  return QpFields(static_cast<const T*>(nullptr));
}

template <Record T>
constexpr std::string_view RecordName() {
  return QpName(static_cast<const T*>(nullptr));
}

template <Record T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(FieldsOf<T>())>;

}  // namespace models

// ---- The expansion (QP_MODELS_*: not for use outside this file) ----

#define QP_MODELS_TYPE2_(f) std::string
#define QP_MODELS_TYPE3_(f) BOOST_PP_TUPLE_ELEM(2, f)
#define QP_MODELS_TYPE_(f) \
  BOOST_PP_IIF(BOOST_PP_EQUAL(BOOST_PP_TUPLE_SIZE(f), 3), QP_MODELS_TYPE3_, QP_MODELS_TYPE2_)(f)

#define QP_MODELS_NAME_(f) BOOST_PP_TUPLE_ELEM(0, f)
#define QP_MODELS_KEY_(f) BOOST_PP_TUPLE_ELEM(1, f)

#define QP_MODELS_MEMBER_(r, data, f) QP_MODELS_TYPE_(f) QP_MODELS_NAME_(f);

// The key's literal pasted between ," and ": is the member's prefix.
#define QP_MODELS_PREFIX_(f) ",\"" QP_MODELS_KEY_(f) "\":"
#define QP_MODELS_QUOTED_(f) BOOST_PP_STRINGIZE(QP_MODELS_NAME_(f))
#define QP_MODELS_FIELD_(r, Name, i, f) \
  BOOST_PP_COMMA_IF(i)                  \
  ::models::MakeField(QP_MODELS_PREFIX_(f), QP_MODELS_QUOTED_(f), &Name::QP_MODELS_NAME_(f))

#define QP_MODELS_BODY_(Name, seq)                 \
  BOOST_PP_SEQ_FOR_EACH(QP_MODELS_MEMBER_, ~, seq) \
  friend constexpr std::string_view QpName(const Name*) { return BOOST_PP_STRINGIZE(Name); }

#define QP_MODELS_OWN_(Name, seq) \
  std::make_tuple(BOOST_PP_SEQ_FOR_EACH_I(QP_MODELS_FIELD_, Name, seq))

#define QP_RECORD(Name, fields)                                          \
  struct Name {                                                          \
    QP_MODELS_BODY_(Name, BOOST_PP_VARIADIC_SEQ_TO_SEQ(fields))          \
    friend constexpr auto QpFields(const Name*) {                        \
      return QP_MODELS_OWN_(Name, BOOST_PP_VARIADIC_SEQ_TO_SEQ(fields)); \
    }                                                                    \
  }

#define QP_ANSWER(Name, fields)                                                         \
  struct Name : ::models::ResponseObject {                                              \
    QP_MODELS_BODY_(Name, BOOST_PP_VARIADIC_SEQ_TO_SEQ(fields))                         \
    friend constexpr auto QpFields(const Name*) {                                       \
      return std::tuple_cat(QP_MODELS_OWN_(Name, BOOST_PP_VARIADIC_SEQ_TO_SEQ(fields)), \
                            ::models::FieldsOf<::models::ResponseObject>());            \
    }                                                                                   \
  }
