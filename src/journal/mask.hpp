#pragma once
// Card data is masked before an entry is stored: card numbers (and payment
// codes) keep their first 6 and last 4 characters, the CVV and the validity
// term become "***", identity numbers keep their first 3 and last 4, phone
// numbers their last 4.
#include <string>
#include <string_view>

#include "journal/entry.hpp"

namespace journal {

enum class Sensitive { kNone, kCard, kSecret, kIdentity, kPhone };

// What a record or form key holds: bankCardNumber / bankCardNum, bankCardCvv,
// validTerm, idCardNum / idNum, phoneNumber / phoneNum, authCode (the payer's
// payment code, masked as a card number); letter case ignored,
// as the answer decoder ignores it.
Sensitive Classify(std::string_view key);

// The masked form of one value; the empty text stays empty.
std::string MaskValue(Sensitive kind, std::string_view value);

// Masks by key in the form and in every JSON text of the entry, then the same
// values wherever else they appear: as fields of the signing texts, and (for
// the longer numbers) anywhere in the console lines, the reply and errors.
void MaskEntry(Entry& e);

}  // namespace journal
