// quickpay-tool: looks inside gateway messages. Sorted signing text, hmac
// making and checking, sealing a message into an envelope and opening one;
// running scenario files against a gateway (run) and sending notifications
// to a merchant's receiver (trigger).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool/runner.hpp"
#include "tool/trigger.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace {

// Both defaults are relative paths, so they resolve only when the tool is started in the directory
// that holds src/.
constexpr const char* kDefaultPfx = "src/velmora_onlinequickpay/package/client.pfx";
constexpr const char* kDefaultCer = "src/velmora_onlinequickpay/package/velmora.cer";

// The options given, and the arguments that are not options (for the
// commands that take them).
struct Args : std::map<std::string, std::string> {
  // Kept in the order given: run takes them as its files, trigger takes the first as the kind and
  // the others as members.
  std::vector<std::string> rest;
};

// The rows of Commands fill these members by position, so their order matters. The value returned
// by run becomes the exit status of the process.
struct Command {
  const char* name;
  const char* usage;
  int (*run)(const Args& opts);
  std::vector<std::string> flags;     // accepted --flags taking a value
  std::vector<std::string> switches;  // accepted --flags without a value
  bool positional = false;            // takes arguments besides its options
};

// Returns 1 so that a command can report and leave in one statement. The reason goes to standard
// error, which keeps standard output usable in a pipe.
int Fail(const std::string& reason) {
  std::cerr << "quickpay-tool: " << reason << "\n";
  return 1;
}

// Reads to the end of input and keeps a trailing newline; empty input gives "".
std::string ReadStdin() {
  std::ostringstream text;
  text << std::cin.rdbuf();
  return std::move(text).str();
}

// An option given with an empty value counts as given: --pfx= yields "" and not the default.
std::string Opt(const std::map<std::string, std::string>& o, const std::string& k,
                const std::string& def = "") {
  auto it = o.find(k);
  return it == o.end() ? def : it->second;
}

// An unset variable and an empty one both give an empty password.
std::string Password() {
  const char* p = std::getenv("QUICKPAY_PFX_PASSWORD");
  return p ? p : "";
}

// The message must be a JSON object for any of the commands to mean something.
bool ParseObject(const std::string& text, utils::json::Value& v, std::string& why) {
  base::Error err = utils::json::Parse(text, v);
  if (err) {
    // The reason starts with "input" so that a caller can put a word before it, as CmdOpen does
    // with "decrypted".
    why = "input is not JSON: " + err.Message();
    return false;
  }
  if (v.kind != utils::json::Kind::Object) {
    why = "input is not a JSON object";
    return false;
  }
  return true;
}

// Declared ahead because objects and values write each other recursively.
void AppendValue(std::string& out, const utils::json::Value& v);

// Members keep the order they have in the parsed value and no blanks are added, so the output can
// differ from the input in spacing.
void AppendObject(std::string& out, const utils::json::Value& v) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, m] : v.members) {
    if (!first) out.push_back(',');
    first = false;
    utils::json::AppendString(out, k);
    out.push_back(':');
    AppendValue(out, m);
  }
  out.push_back('}');
}

void AppendValue(std::string& out, const utils::json::Value& v) {
  using utils::json::Kind;
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Kind::Number:
      // Written anew from the parsed number, not copied from the input text.
      out += utils::json::FormatNumber(v.number);
      break;
    case Kind::String:
      utils::json::AppendString(out, v.text);
      break;
    case Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        AppendValue(out, v.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object:
      AppendObject(out, v);
      break;
  }
}

// The message with its "hmac" member set (replaced, or added last).
std::string WithHmac(utils::json::Value v, const std::string& hmac) {
  bool found = false;
  // The message was passed by value, so the caller's copy keeps its old hmac. The loop runs on
  // after a hit, so a repeated "hmac" member is replaced everywhere.
  for (auto& [k, m] : v.members) {
    if (k == "hmac") {
      // Resetting first clears what an earlier hmac of another kind, say an object with members,
      // would leave behind.
      m = utils::json::Value{};
      m.kind = utils::json::Kind::String;
      m.text = hmac;
      found = true;
    }
  }
  if (!found) {
    utils::json::Value h;
    h.kind = utils::json::Kind::String;
    h.text = hmac;
    v.members.emplace_back("hmac", h);
  }
  std::string out;
  AppendObject(out, v);
  return out;
}

// With a repeated key the last string wins. The result "" stands for a missing member, one that is
// not a string, and an empty string alike.
std::string MemberText(const utils::json::Value& v, const std::string& key) {
  std::string out;
  for (const auto& [k, m] : v.members) {
    if (k == key && m.kind == utils::json::Kind::String) out = m.text;
  }
  return out;
}

// The toolkit's line for each null member, kept off standard output.
void PrintNulls(const std::vector<std::string>& nulls) {
  for (const auto& key : nulls) std::cerr << key << " is nil null\n";
}

// Signs the message's signing text (without its own "hmac").
bool MakeHmac(const std::string& text, const std::string& pfx, std::string& hmac,
              std::string& why) {
  utils::Signed s = utils::SignText(text, pfx, Password());
  // Printed before the errors are looked at, so the null members are reported even when signing
  // fails.
  PrintNulls(s.nulls);
  // Checked before the signature, because without a signing text there was nothing to sign.
  if (s.sorted.error) {
    why = s.sorted.error.Message();
    return false;
  }
  if (s.sign.error) {
    why = "cannot sign: " + s.sign.error.Message();
    return false;
  }
  hmac = s.Hmac();
  return true;
}

int CmdSortJson(const Args& o) {
  std::string text = ReadStdin();
  utils::json::Value v;
  std::string why;
  // The parsed value serves only as a check here; the signing text is made from the raw input.
  if (!ParseObject(text, v, why)) return Fail(why);
  std::string key = Opt(o, "without");
  std::vector<std::string> nulls;
  // An empty --without= is the same as leaving the option out. Both calls collect the null members
  // they meet into nulls.
  auto [sorted, err] =
      key.empty() ? utils::GetMapSortJson(text, &nulls) : utils::GetDelJson(text, key, &nulls);
  PrintNulls(nulls);
  if (err) return Fail(err.Message());
  std::cout << sorted << "\n";
  return 0;
}

int CmdSign(const Args& o) {
  std::string text = ReadStdin();
  utils::json::Value v;
  std::string why, hmac;
  if (!ParseObject(text, v, why)) return Fail(why);
  if (!MakeHmac(text, Opt(o, "pfx", kDefaultPfx), hmac, why)) return Fail(why);
  // The hmac is made from the raw text, while this output is written from the parsed value with
  // the hmac put in.
  if (o.count("json")) {
    std::cout << WithHmac(v, hmac) << "\n";
  } else {
    std::cout << hmac << "\n";
  }
  return 0;
}

// Prints the text that was checked, so a mismatch can be compared by eye.
int CheckHmac(const std::string& text, const utils::json::Value& v, const std::string& cer) {
  std::string rhmac = MemberText(v, "hmac");
  // A missing, empty or non-string hmac ends here. The signing text is still printed, so it can be
  // compared, but the exit status is 1.
  if (rhmac.empty()) {
    std::vector<std::string> nulls;
    std::string sorted = utils::GetDelJson(text, "hmac", &nulls).first;
    PrintNulls(nulls);
    std::cout << "sorted: " << sorted << "\n";
    std::cout << "hmac: absent\n";
    return Fail("the message carries no hmac");
  }
  utils::Opened checked;
  utils::CheckText(text, rhmac, cer, checked);
  PrintNulls(checked.nulls);
  // Printed before the verdict, so the text is shown for a failed check too.
  std::cout << "sorted: " << checked.sorted.value << "\n";
  if (checked.check != utils::Check::kGood) {
    std::cout << "hmac: invalid\n";
    return Fail("hmac does not verify: " + checked.verify.error.Message());
  }
  std::cout << "hmac: valid\n";
  return 0;
}

int CmdVerify(const Args& o) {
  std::string text = ReadStdin();
  utils::json::Value v;
  std::string why;
  if (!ParseObject(text, v, why)) return Fail(why);
  return CheckHmac(text, v, Opt(o, "cer", kDefaultCer));
}

int CmdSeal(const Args& o) {
  std::string text = ReadStdin();
  utils::json::Value v;
  std::string why;
  if (!ParseObject(text, v, why)) return Fail(why);
  // The encode callback below holds in, v and text by reference, so it may run only while this
  // function does; Seal is called within that time.
  utils::SealInput in;
  in.sign = o.count("sign") > 0;
  // Signed: the message with its hmac set; else the message as it came.
  in.encode = [&](const std::string& hmac) { return in.sign ? WithHmac(v, hmac) : text; };
  in.keyStore = Opt(o, "pfx", kDefaultPfx);
  in.password = Password();
  in.certificate = Opt(o, "cer", kDefaultCer);
  // The random key is made even when --key is given, since arguments are evaluated before the
  // call; Opt then drops it.
  in.aesKey = Opt(o, "key", utils::GetRandomString(16));
  utils::Sealed s = utils::Seal(in);
  PrintNulls(s.nulls);
  // The errors are taken in the order of the steps, so the first one that failed is named. Nothing
  // reaches standard output until all four have passed.
  if (s.sorted.error) return Fail(s.sorted.error.Message());
  if (s.sign.error) return Fail("cannot sign: " + s.sign.error.Message());
  if (s.wrap.error) return Fail("cannot wrap the key: " + s.wrap.error.Message());
  if (s.encrypt.error) return Fail("cannot encrypt: " + s.encrypt.error.Message());
  std::cout << "encryptKey: " << s.EncryptKey() << "\n";
  std::cout << "data: " << s.Data() << "\n";
  // Adds a third line with the envelope body; the first two are printed either way.
  if (o.count("json")) std::cout << "body: " << utils::DataBody(s.Data()) << "\n";
  return 0;
}

int CmdOpen(const Args& o) {
  utils::OpenInput in;
  in.body = ReadStdin();
  in.encryptKey = Opt(o, "encryptkey");
  // Without the wrapped key the body cannot be decrypted, so this is refused before any key file
  // is used.
  if (in.encryptKey.empty())
    return Fail("--encryptkey is required (the answer's Encryptkey header)");
  in.keyStore = Opt(o, "pfx", kDefaultPfx);
  in.password = Password();
  // A bare Base64 text is taken as the data itself, a JSON body as its "data".
  while (!in.body.empty() && (in.body.back() == '\n' || in.body.back() == '\r')) in.body.pop_back();
  // Only the first byte decides, after the trailing line ends are gone: {"data":"..."} is taken as
  // JSON, anything else as bare data. An empty body is not JSON either, and the check keeps
  // front() from being called on it.
  in.jsonBody = !in.body.empty() && in.body.front() == '{';
  utils::Opened opened = utils::Open(in);
  // Unwrapping comes first because it yields the key that decryption needs, so its error is the
  // one to report.
  if (opened.unwrap.error) return Fail("cannot unwrap the key: " + opened.unwrap.error.Message());
  if (opened.decrypt.error) return Fail("cannot decrypt: " + opened.decrypt.error.Message());
  const std::string& text = opened.Text();
  std::cout << "text: " << text << "\n";
  utils::json::Value v;
  std::string why;
  if (!ParseObject(text, v, why)) return Fail("decrypted " + why);
  // The text is already printed by now; the exit status tells whether its hmac verifies, not
  // whether it could be decrypted.
  return CheckHmac(text, v, Opt(o, "cer", kDefaultCer));
}

// A whole number of at least min (and at most a million), or -1.
int Count(const std::string& text, int min) {
  // These checks keep std::stoi from throwing. Up to seven digits pass, so the largest result is
  // 9999999. With min 1, "007" gives 7, while "0", "-3" and "" give -1.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  int n = std::stoi(text);
  return n < min ? -1 : n;
}

// The value of the variable that --api-token-env names ("" when no name was
// given); false when it names an unset variable.
bool Token(const Args& o, std::string& token) {
  std::string name = Opt(o, "api-token-env");
  if (name.empty()) return true;
  // A variable that is set but empty passes and gives an empty token, which Control treats as
  // none.
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  token = v;
  return true;
}

std::string Origin(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int CmdRun(const Args& o) {
  if (o.rest.empty()) return Fail("run needs scenario files (see quickpay-tool run --help)");
  tool::RunOptions r;
  const char* base = std::getenv("QUICKPAY_API_BASE");
  // The option goes before the variable. A value made of slashes alone is trimmed to nothing and
  // refused like a missing one.
  r.apiBase = Origin(Opt(o, "api-base", base ? base : ""));
  if (r.apiBase.empty()) return Fail("no gateway: give --api-base URL or set QUICKPAY_API_BASE");
  // The gateway's origin is already trimmed here, and it stands in when --control is absent.
  r.control = Origin(Opt(o, "control", r.apiBase));
  if (!Token(o, r.token))
    return Fail("the variable " + Opt(o, "api-token-env") + " named by --api-token-env is not set");
  // Filled by position: key store, password, certificate.
  r.keys = {Opt(o, "pfx", kDefaultPfx), Password(), Opt(o, "cer", kDefaultCer)};
  r.listen = Opt(o, "listen", r.listen);
  r.jobs = Count(Opt(o, "jobs", "1"), 1);
  // Count answers -1 for text that is no number as well as for 0, so one test covers both.
  if (r.jobs < 0) return Fail("-j wants a whole number of at least 1");
  r.junit = Opt(o, "junit");
  r.json = Opt(o, "json");
  // Statuses other than usage errors come from the runner and pass through unchanged.
  return tool::RunScenarios(o.rest, r);
}

int CmdTrigger(const Args& o) {
  tool::TriggerOptions t;
  if (o.rest.empty() || (o.rest[0] != "payment" && o.rest[0] != "refund"))
    return Fail("trigger wants payment or refund first (see quickpay-tool trigger --help)");
  t.kind = o.rest[0];
  for (std::size_t i = 1; i < o.rest.size(); ++i) {
    // Split at the first "=", so a value may contain more of them: a=b=c gives a the value "b=c".
    // An empty value is accepted, but "=x" has no key and is refused.
    auto eq = o.rest[i].find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail("a notification member is key=value, not \"" + o.rest[i] + "\"");
    t.fields[o.rest[i].substr(0, eq)] = o.rest[i].substr(eq + 1);
  }
  t.url = Opt(o, "url");
  if (t.url.empty()) return Fail("--url is required: the receiver the notification goes to");
  t.status = Opt(o, "status", t.status);
  t.order = Opt(o, "order");
  t.refund = Opt(o, "refund");
  // Unlike in run, QUICKPAY_API_BASE is not consulted, so a notification is handed to a running
  // sandbox only when --api-base is given.
  t.apiBase = Origin(Opt(o, "api-base"));
  if (!Token(o, t.token))
    return Fail("the variable " + Opt(o, "api-token-env") + " named by --api-token-env is not set");
  // These defaults differ from the console's files because the tool plays the gateway here: it
  // signs with the gateway's key and seals for the merchant's certificate.
  t.gatewayKey = Opt(o, "gateway-key", ".local/keys/gateway.pfx");
  t.merchantCert = Opt(o, "merchant-cert", ".local/keys/merchant.cer");
  t.password = Password();
  t.repeat = Count(Opt(o, "repeat", "1"), 1);
  t.concurrency = Count(Opt(o, "concurrency", "1"), 1);
  if (t.repeat < 0 || t.concurrency < 0)
    return Fail("--repeat and --concurrency want a whole number of at least 1");
  return tool::Trigger(t);
}

// Usage, the --help texts and the option parser in main all read this table, so a new command
// needs just its row and its function. Each usage text starts with the command's name, because
// main prints it right after "usage: quickpay-tool ".
const std::vector<Command>& Commands() {
  static const std::vector<Command> cmds = {
      {"sortjson",
       "sortjson [--without KEY] < message.json\n"
       "  Prints the signing text of a JSON object: its values in byte order of\n"
       "  their keys, each followed by \"#\". --without leaves one member out.",
       CmdSortJson,
       {"without"},
       {}},
      {"sign",
       "sign [--pfx FILE] [--json] < message.json\n"
       "  Prints the hmac of the message (its own \"hmac\" member left out) made\n"
       "  with the key store; the password comes from QUICKPAY_PFX_PASSWORD.\n"
       "  --json prints the message with the hmac set instead.",
       CmdSign,
       {"pfx"},
       {"json"}},
      {"verify",
       "verify [--cer FILE] < message.json\n"
       "  Checks the message's \"hmac\" against the certificate (DER) and prints\n"
       "  the signing text that was checked.",
       CmdVerify,
       {"cer"},
       {}},
      {"seal",
       "seal [--cer FILE] [--key AESKEY] [--sign [--pfx FILE]] [--json] < message.json\n"
       "  Encrypts the message under a fresh AES key (or --key) and wraps that\n"
       "  key with the certificate; prints \"encryptKey:\" and \"data:\" lines\n"
       "  (--json adds the envelope body). --sign sets the hmac first.",
       CmdSeal,
       {"cer", "key", "pfx"},
       {"sign", "json"}},
      {"open",
       "open --encryptkey B64 [--pfx FILE] [--cer FILE] < body\n"
       "  Opens an answer or notification: unwraps the Encryptkey header value\n"
       "  with the key store (password from QUICKPAY_PFX_PASSWORD), decrypts the\n"
       "  body's \"data\" (or a bare Base64 text), prints the text and the\n"
       "  signing text, and whether the hmac verifies.",
       CmdOpen,
       {"encryptkey", "pfx", "cer"},
       {}},
      {"run",
       "run [--api-base URL] [--control URL] [--api-token-env NAME] [--pfx FILE] [--cer FILE]\n"
       "    [--listen ADDR] [-j N] [--junit FILE] [--json FILE] FILE...\n"
       "  Runs scenario files (YAML or JSON) against the gateway at --api-base\n"
       "  (default QUICKPAY_API_BASE), with the console's key files and password.\n"
       "  Sandbox actions go to --control (default: the gateway's origin), with\n"
       "  the bearer token held in the variable --api-token-env names.\n"
       "  Notifications are received on --listen (default 127.0.0.1:0). -j runs\n"
       "  N files at once. Exit status: 0 passed, 1 usage, 2 a file is invalid\n"
       "  (nothing sent), 3 a step could not run, 4 an expectation failed.",
       CmdRun,
       {"api-base", "control", "api-token-env", "pfx", "cer", "listen", "jobs", "junit", "json"},
       {},
       true},
      {"trigger",
       "trigger payment|refund --url URL [--status WORD] [--order ID] [--refund ID]\n"
       "    [--repeat N] [--concurrency C] [--gateway-key FILE] [--merchant-cert FILE]\n"
       "    [--api-base URL [--api-token-env NAME]] [key=value...]\n"
       "  Seals and signs a notification as the gateway would (the sandbox's key\n"
       "  files by default; password from QUICKPAY_PFX_PASSWORD), posts it to URL\n"
       "  and prints each answer and whether it is the acknowledgement (SUCCESS).\n"
       "  --api-base has a running sandbox make and send it instead. Exit status:\n"
       "  0 acknowledged, 1 usage, 3 no answer, 4 not acknowledged.",
       CmdTrigger,
       {"url", "status", "order", "refund", "repeat", "concurrency", "gateway-key", "merchant-cert",
        "api-base", "api-token-env"},
       {},
       true},
  };
  return cmds;
}

// The stream is a parameter because requested help belongs on standard output and help after a
// wrong call on standard error.
void Usage(std::FILE* out) {
  std::fprintf(out, "usage: quickpay-tool COMMAND [options]\n\ncommands:\n");
  for (const auto& c : Commands()) std::fprintf(out, "  %s\n", c.name);
  std::fprintf(out,
               "\nquickpay-tool COMMAND --help shows a command's options. Key files default\n"
               "to the console's own (%s, %s).\n",
               kDefaultPfx, kDefaultCer);
}

}  // namespace

// Finds the command by name, sorts its arguments into options and plain ones by the command's own
// lists, and runs it once they have all been accepted. A bad argument therefore ends the program
// before the command reads its input.
int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 1 : 0;
  }
  std::string name = argv[1];
  for (const auto& c : Commands()) {
    if (name != c.name) continue;
    Args opts;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      // Arguments are handled from left to right, so an unknown option before --help is reported
      // first.
      if (a == "--help" || a == "-h") {
        std::printf("usage: quickpay-tool %s\n", c.usage);
        return 0;
      }
      // -j N and -jN: the jobs of a command that has them.
      bool jobs = false;
      // Short -j is recognised only for a command that lists "jobs", and it is stored under that
      // name, so -j 4, -j4 and --jobs 4 end up the same.
      for (const auto& f : c.flags) jobs |= f == "jobs";
      // This has to come before the next test, which would take -j for a plain argument as it
      // lacks the second dash. --jobs does not match here and goes the general way.
      if (jobs && a.rfind("-j", 0) == 0) {
        if (a.size() > 2) {
          opts["jobs"] = a.substr(2);
        } else if (i + 1 < argc) {
          opts["jobs"] = argv[++i];
        } else {
          return Fail("-j needs a value");
        }
        continue;
      }
      // A prefix test: rfind with position 0 can only match at the start. A single-dash argument
      // such as -x is thus a plain one.
      if (a.rfind("--", 0) != 0) {
        if (!c.positional) return Fail("unexpected argument: " + a);
        opts.rest.push_back(a);
        continue;
      }
      std::string flag = a.substr(2), value;
      if (auto eq = flag.find('='); eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag.resize(eq);
      }
      bool takes = false, sw = false;
      // The lists belong to the command: "json" is a bare switch for sign and seal but takes a
      // file name for run.
      for (const auto& f : c.flags) takes |= f == flag;
      for (const auto& f : c.switches) sw |= f == flag;
      // Looks for the "=" itself, not for a non-empty value, so that --pfx= sets an empty value
      // and does not swallow the next argument.
      if (a.find('=') != std::string::npos && takes) {
        opts[flag] = value;
        continue;
      }
      if (sw) {
        // Only the presence matters; the commands ask with count.
        opts[flag] = "";
      } else if (takes) {
        if (i + 1 >= argc) return Fail("--" + flag + " needs a value");
        // The next argument is taken whatever it looks like, even when it starts with "--". An
        // option given twice keeps the last value.
        opts[flag] = argv[++i];
      } else {
        return Fail("unknown option --" + flag + " (see quickpay-tool " + name + " --help)");
      }
    }
    return c.run(opts);
  }
  return Fail("unknown command: " + name + " (see quickpay-tool --help)");
}
