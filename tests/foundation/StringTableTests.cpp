// The Viewer's string table against the program's sources: every interface text that calls this
// computer by another kind's name, or names the other system's shell, keys or settings, is looked
// up and reworded by the table; every entry of the table still serves a lookup; and the words
// themselves appear nowhere else but in lines for the event log and the trail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/foundation/TextLookup.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;

const fs::path sourceRoot = OLVANI_SOURCE_DIR;
const fs::path tablePath = sourceRoot / "viewer/resources/Localizable.strings";

// Everything built into the Viewer and the tools that read its table.
const char* const sourceFolders[] = {"platform", "shared", "viewer", "tools"};

// The lookups: `L` and `Lcount`, and the controls' `text` helpers that hand their key to `L`.
// Which arguments are keys: `L` and `text` take it first; `Lcount` takes two, after the count.
const std::map<std::string, std::vector<int>> lookupArguments = {{"L", {0}}, {"text", {0}}, {"Lcount", {1, 2}}};

// Calls whose texts go to the event log, the trail or the terminal, which may keep their words.
const std::set<std::string> logCalls = {"note", "trail", "fprintf", "qWarning", "qDebug", "qInfo", "qCritical"};

// Words that call this computer an iMac or a Mac, or name the other system, its shell, its
// settings or its command key. "your Mac" and "the Mac" stand for the other computer and stay.
bool namesTheOtherSystem(const std::string& text) {
  // Case matters for the names, so that identifiers such as "imac-timeout" on the wire are not
  // taken for words; the settings' names are matched in any case.
  static const std::regex names(
      R"(\b(iMacs?|IMACS?|Macs|MACS|macOS|MACOS|Mac ?OS|Finder|Dock|[Tt]his Mac|THIS MAC)\b|\xE2\x8C\x98)");
  static const std::regex settings(R"(menu bar|system preferences|system settings)", std::regex::icase);
  return std::regex_search(text, names) || std::regex_search(text, settings);
}

struct Token {
  enum class Kind { word, text, mark } kind;
  std::string value;
  int line;
};

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The C++ tokens of a source file, as far as texts and calls are concerned: comments and
// preprocessor lines are dropped, string literals decoded (escapes, raw strings), and literals
// that follow one another joined into one text, as the compiler joins them.
std::vector<Token> tokenize(const std::string& source) {
  std::vector<Token> tokens;
  int line = 1;
  bool lineStart = true;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < source.size() ? source[k] : '\0'; };
  const auto addText = [&](std::string value, int where) {
    if (!tokens.empty() && tokens.back().kind == Token::Kind::text) {
      tokens.back().value += value;
    } else {
      tokens.push_back({Token::Kind::text, std::move(value), where});
    }
  };
  while (i < source.size()) {
    char c = source[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#' && lineStart) {  // a preprocessor line, with its continuations
      while (i < source.size() && !(source[i] == '\n' && at(i - 1) != '\\')) {
        if (source[i] == '\n') ++line;
        ++i;
      }
      continue;
    }
    lineStart = false;
    if (c == '/' && at(i + 1) == '/') {
      while (i < source.size() && source[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      std::size_t end = source.find("*/", i + 2);
      end = end == std::string::npos ? source.size() : end + 2;
      line += static_cast<int>(
          std::count(source.begin() + static_cast<long>(i), source.begin() + static_cast<long>(end), '\n'));
      i = end;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      bool number = std::isdigit(static_cast<unsigned char>(c));
      while (i < source.size() &&
             (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_' ||
              (number && source[i] == '\'' && std::isalnum(static_cast<unsigned char>(at(i + 1)))))) {
        ++i;
      }
      std::string word = source.substr(start, i - start);
      bool prefix = word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" || word == "u8R" ||
                    word == "uR" || word == "UR" || word == "LR";
      if (!(prefix && at(i) == '"')) {
        tokens.push_back({Token::Kind::word, word, line});
        continue;
      }
      if (word.back() == 'R') {  // R"delimiter( ... )delimiter"
        std::size_t open = source.find('(', i);
        std::string close = ")" + source.substr(i + 1, open - i - 1) + "\"";
        std::size_t end = source.find(close, open);
        std::string value = source.substr(open + 1, end - open - 1);
        addText(value, line);
        line += static_cast<int>(std::count(value.begin(), value.end(), '\n'));
        i = end + close.size();
        continue;
      }
      c = source[i];
    }
    if (c == '"' || c == '\'') {
      const char quote = c;
      std::string value;
      for (++i; i < source.size() && source[i] != quote; ++i) {
        if (source[i] != '\\') {
          value.push_back(source[i]);
          continue;
        }
        char e = at(++i);
        if (e == 'u' || e == 'U') {
          std::size_t digits = e == 'u' ? 4 : 8;
          appendUtf8(value, std::stoul(source.substr(i + 1, digits), nullptr, 16));
          i += digits;
        } else if (e == 'x') {
          std::size_t end = i + 1;
          while (std::isxdigit(static_cast<unsigned char>(at(end)))) ++end;
          value.push_back(static_cast<char>(std::stoul(source.substr(i + 1, end - i - 1), nullptr, 16)));
          i = end - 1;
        } else {
          value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e);
        }
      }
      ++i;
      if (quote == '"') {
        addText(value, line);
      } else {
        tokens.push_back({Token::Kind::mark, "'", line});
      }
      continue;
    }
    tokens.push_back({Token::Kind::mark, std::string(1, c), line});
    ++i;
  }
  return tokens;
}

struct Found {
  std::string text;
  std::string where;  // file:line
};

struct SourceTexts {
  std::vector<Found> keys;     // the keys of the lookups
  std::vector<Found> unkeyed;  // every other text that names the other system, outside log lines
};

bool opens(const Token& t) {
  return t.kind == Token::Kind::mark && (t.value == "(" || t.value == "{" || t.value == "[");
}

bool closes(const Token& t) {
  return t.kind == Token::Kind::mark && (t.value == ")" || t.value == "}" || t.value == "]");
}

// Reads the texts of one file: for each lookup call the texts standing directly in its key
// arguments (a whole argument or a branch of a choice, not inside a further call), and for every
// other text the calls around it.
void readSource(const fs::path& file, SourceTexts& found) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::vector<Token> tokens = tokenize(content.str());
  const std::string name = fs::relative(file, sourceRoot).string();

  std::set<std::size_t> keyTokens;
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    const Token& call = tokens[k];
    if (call.kind != Token::Kind::word || tokens[k + 1].value != "(") continue;
    auto lookup = lookupArguments.find(call.value);
    if (lookup == lookupArguments.end()) continue;
    if (k > 0 && (tokens[k - 1].value == "." || tokens[k - 1].value == ">")) continue;  // a member of something else
    int depth = 0;
    int argument = 0;
    for (std::size_t j = k + 2; j < tokens.size(); ++j) {
      const Token& t = tokens[j];
      if (opens(t)) {
        ++depth;
      } else if (closes(t)) {
        if (depth-- == 0) break;
      } else if (depth == 0 && t.value == "," && t.kind == Token::Kind::mark) {
        ++argument;
      } else if (depth == 0 && t.kind == Token::Kind::text) {
        const auto& keys = lookup->second;
        if (std::find(keys.begin(), keys.end(), argument) == keys.end()) continue;
        found.keys.push_back({t.value, name + ":" + std::to_string(t.line)});
        keyTokens.insert(j);
      }
    }
  }

  std::vector<std::string> calls;  // the enclosing brackets, each named by the word before it
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (opens(t)) {
      calls.push_back(k > 0 && tokens[k - 1].kind == Token::Kind::word ? tokens[k - 1].value : std::string());
    } else if (closes(t)) {
      if (!calls.empty()) calls.pop_back();
    } else if (t.kind == Token::Kind::text && !keyTokens.count(k) && namesTheOtherSystem(t.value)) {
      bool logged = std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return logCalls.count(c) > 0; });
      if (!logged) found.unkeyed.push_back({t.value, name + ":" + std::to_string(t.line)});
    }
  }
}

SourceTexts programTexts() {
  SourceTexts found;
  for (const char* folder : sourceFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot / folder)) {
      const auto extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) readSource(entry.path(), found);
    }
  }
  return found;
}

// The conversions of a format text in order, "%%" aside.
std::vector<std::string> conversions(const std::string& text) {
  static const std::regex conversion(R"(%(?:%|0?[0-9]*(?:\.[0-9]+)?l{0,2}[@diuf]))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it) {
    if (it->str() != "%%") out.push_back(it->str());
  }
  return out;
}

class StringTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    texts_ = new SourceTexts(programTexts());
    entries_ = new std::vector<std::pair<std::string, std::string>>(TextLookup::readTable(tablePath));
  }
  static void TearDownTestSuite() {
    delete texts_;
    delete entries_;
  }

  static const std::string* reworded(const std::string& key) {
    for (const auto& [entryKey, text] : *entries_) {
      if (entryKey == key) return &text;
    }
    return nullptr;
  }

  static SourceTexts* texts_;
  static std::vector<std::pair<std::string, std::string>>* entries_;
};

SourceTexts* StringTableTest::texts_ = nullptr;
std::vector<std::pair<std::string, std::string>>* StringTableTest::entries_ = nullptr;

// Guards the reader itself: a scan that found nothing would pass every check below.
TEST_F(StringTableTest, SourcesAndTableAreRead) {
  EXPECT_GT(texts_->keys.size(), 100u);
  EXPECT_GT(entries_->size(), 10u);
  const auto looked = [](const std::string& key) {
    return std::any_of(texts_->keys.begin(), texts_->keys.end(), [&](const Found& f) { return f.text == key; });
  };
  // A key spread over several literals and lines, one written with an escape, and one in a choice.
  EXPECT_TRUE(
      looked("Connect your Mac with one cable: USB-C on your Mac, USB-A or USB-C (Thunderbolt) on the back of "
             "this iMac."));
  EXPECT_TRUE(looked("Showing your Mac\u2019s screen."));
  EXPECT_TRUE(looked("Collecting\u2026"));
}

TEST_F(StringTableTest, EveryKeyNamingTheOtherSystemIsRewordedWithoutIt) {
  for (const Found& key : texts_->keys) {
    if (!namesTheOtherSystem(key.text)) continue;
    const std::string* text = reworded(key.text);
    if (!text) {
      ADD_FAILURE() << key.where << ": the string table does not reword \"" << key.text << "\"";
      continue;
    }
    EXPECT_FALSE(namesTheOtherSystem(*text)) << key.where << ": the table's text still names it: \"" << *text << "\"";
  }
}

TEST_F(StringTableTest, EveryTextNamingTheOtherSystemIsLookedUpOrALogLine) {
  for (const Found& text : texts_->unkeyed) {
    ADD_FAILURE() << text.where << ": shown without the text lookup: \"" << text.text << "\"";
  }
}

TEST_F(StringTableTest, EveryEntryIsStillLookedUp) {
  std::set<std::string> keys;
  for (const Found& key : texts_->keys) keys.insert(key.text);
  for (const auto& [key, text] : *entries_) {
    EXPECT_TRUE(keys.count(key)) << "no lookup of the table's key \"" << key << "\"";
  }
}

// An entry whose conversions differ from its key's would fall back to the key when formatted,
// showing the words it was meant to replace.
TEST_F(StringTableTest, EveryEntryTakesTheArgumentsOfItsKeyOnceEach) {
  std::set<std::string> seen;
  for (const auto& [key, text] : *entries_) {
    EXPECT_EQ(conversions(text), conversions(key)) << "\"" << key << "\"";
    EXPECT_TRUE(seen.insert(key).second) << "listed twice: \"" << key << "\"";
  }
}

}  // namespace
}  // namespace olvani
