#pragma once
// The inspector of inbound requests: every request on a gateway path is kept
// in a journal of its own (kind "inbound") with each opening step, the
// signing text the sandbox rebuilt, the certificate that checked it, the
// answer, and for a refused request a diagnosis: which step failed, what it
// expected, and the usual causes, so that a merchant whose client is wrong
// can find out why from one page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "sandbox/gateway.hpp"

namespace sandbox {

inline constexpr const char* kInboundKind = "inbound";

// The certificate that checks the merchant's hmacs, as a developer compares
// it with theirs.
struct CertInfo {
  std::string file;
  std::string subject, issuer, serial;  // serial in hex
  std::string sha256;                   // of the DER, hex with colons
  std::string notAfter;
  int bits = 0;
  std::string error;  // set when the file could not be read as a certificate
};
CertInfo DescribeCertificate(const std::string& path);

// What went wrong, for a refused or failed request.
struct Diagnosis {
  std::string step;      // "unwrap", "decrypt", "json", "record", "hmac", "operation"
  std::string expected;  // what the step wanted
  std::vector<std::string> causes;
  bool showText = false;  // the signing text the sandbox verified is the thing to diff
};
// entry is the inbound entry so far (steps, texts), detail what the trace
// held; empty step when nothing failed.
Diagnosis Diagnose(const Inbound& in, const CertInfo& cert, const std::string& merchantCert);

// The journal entry of one inbound request (not yet masked: the journal
// masks on Record).
journal::Entry InboundEntry(const Inbound& in, const std::string& merchantCert,
                            const CertInfo& cert);

// The control API's forms of an entry: the summary of the list, the whole
// request with its steps and diagnosis.
std::string InboundSummaryJson(const journal::Entry& e);
std::string InboundJson(const journal::Entry& e);

class Inspector {
 public:
  // journal may be one that records nothing (off, or its store failed).
  Inspector(std::shared_ptr<journal::Journal> journal, std::string merchantCert);
  void Record(const Inbound& in);
  journal::Journal& Journal() { return *journal_; }

 private:
  CertInfo Certificate();

  std::shared_ptr<journal::Journal> journal_;
  std::string merchantCert_;
  std::mutex mu_;
  CertInfo cert_;
  std::string certStamp_;  // the file's identity when cert_ was read
};

}  // namespace sandbox
