// Writes the editors' syntax files for Osk (a Vim syntax and file-type
// script, and a TextMate grammar) from the tables the lexer itself reads, so
// that a new keyword or operator reaches the editors with the next build.
//
//   osk_make_syntax <output directory>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// There is one entry per K row of keywords.def, the same list the compiler registers as keyword
// symbols.
const char* const kKeywords[] = {
#define K(name, text) text,
#include "keywords.def"
#undef K
};

// The operators' texts: words (and, typeof ...) and symbols (+, >| ...).
const char* const kOperators[] = {
#define O(name, kind, text, pri, flags) text,
#include "operators.def"
#undef O
};

// Keywords that name values rather than steer the program.
bool is_constant(const std::string& w) { return w == "true" || w == "false" || w == "nil"; }

// The cast keeps isalpha defined for bytes above 127. A leading letter or underscore marks a word
// operator such as typeof.
bool is_word(const std::string& s) { return !s.empty() && (isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'); }

// keywords excludes the three constants, and both operator lists hold each text once.
struct Tables {
  std::vector<std::string> keywords, constants, word_operators, symbol_operators;
};

Tables read_tables() {
  Tables t;
  for (const char* k : kKeywords) (is_constant(k) ? t.constants : t.keywords).push_back(k);
  for (const char* o : kOperators) {
    // Rows without text are operators the parser makes itself; "(=)" is
    // the weak assignment's listing name, not source text.
    if (!o || std::string(o) == "(=)") continue;
    auto& list = is_word(o) ? t.word_operators : t.symbol_operators;
    // A text listed more than once, as for a binary and a unary form, is kept once at its first
    // position.
    if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
  }
  // Longest first, so that an alternation matches ">=" before ">".
  std::stable_sort(t.symbol_operators.begin(), t.symbol_operators.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Texts of equal length keep their table order under stable_sort, so the output changes only
  // when the tables do.
  return t;
}

// The separator goes before every element but the first, and an empty vector gives an empty
// string.
std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

// Backslashes the TextMate regex metacharacters, so >| becomes >\| while letters and other
// punctuation pass unchanged.
std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}/").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Vim's very-magic patterns give every punctuation character a meaning.
std::string vim_escape(const std::string& s) {
  // Every non-alphanumeric character gets a backslash, so >= becomes \>\=.
  std::string out;
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Only backslash and double quote are escaped, so the regex \b becomes \\b inside the JSON string.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Parent directories are made first, and create_directories throws on failure. fclose runs before
// ok is tested, so the file is closed even after a short write. A failing close, where buffered
// data is flushed, also returns false.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Number literals: a digit, then digits, letters (bases up to 36 and
// exponents), an optional fraction and an optional "@" exponent.
const char* kNumber = "[0-9][0-9A-Za-z_]*(\\.[0-9A-Za-z]+)?(@[0-9]+)?";

// Symbol operators form one very-magic alternation, longest first. Keywords, constants and word
// operators use syn keyword, which matches whole words only.
std::string vim_syntax(const Tables& t) {
  std::vector<std::string> ops;
  for (const auto& o : t.symbol_operators) ops.push_back(vim_escape(o));
  std::string s;
  s += "\" Vim syntax file for Osk scripts, made by trinx's build from the lexer's tables.\n";
  s += "if exists(\"b:current_syntax\")\n  finish\nendif\n\n";
  s += "syn keyword oskKeyword " + join(t.keywords, " ") + "\n";
  s += "syn keyword oskConstant " + join(t.constants, " ") + "\n";
  s += "syn keyword oskOperatorWord " + join(t.word_operators, " ") + "\n";
  s += "syn match oskOperator \"\\v(" + join(ops, "|") + ")\"\n";
  // This is the kNumber pattern rewritten for very magic, where @ must be written as \@.
  s += "syn match oskNumber \"\\v<[0-9][0-9A-Za-z_]*(\\.[0-9A-Za-z]+)?(\\@[0-9]+)?\"\n";
  s += "syn match oskEscape contained \"\\\\\\(x\\x\\x\\|.\\)\"\n";
  // skip passes over an escaped backslash or an escaped quote, so a backslash-quote does not end
  // the string.
  s += "syn region oskString start=+\"+ skip=+\\\\\\\\\\|\\\\\"+ end=+\"+ contains=oskEscape\n";
  s += "syn region oskCharacter start=+'+ skip=+\\\\\\\\\\|\\\\'+ end=+'+ contains=oskEscape\n";
  s += "syn keyword oskTodo contained TODO FIXME XXX\n";
  s += "syn region oskComment start=\"//\" end=\"$\" contains=oskTodo\n";
  s += "syn region oskComment start=\"/\\*\" end=\"\\*/\" contains=oskTodo\n\n";
  s += "hi def link oskKeyword Statement\nhi def link oskConstant Constant\nhi def link oskOperatorWord Operator\n";
  s += "hi def link oskOperator Operator\nhi def link oskNumber Number\nhi def link oskEscape SpecialChar\n";
  s += "hi def link oskString String\nhi def link oskCharacter Character\nhi def link oskTodo Todo\n";
  s += "hi def link oskComment Comment\n\nlet b:current_syntax = \"osk\"\n";
  return s;
}

std::string textmate_grammar(const Tables& t) {
  std::vector<std::string> ops;
  for (const auto& o : t.symbol_operators) ops.push_back(regex_escape(o));
  // Each backslash is doubled twice, once for C++ and once for JSON. The literal "\\\\b" is
  // written to the file as \\b, and the editor reads it as the regex \b, a word boundary on both
  // sides of the alternation.
  auto words = [](const std::vector<std::string>& v) { return "\\\\b(" + json_escape(join(v, "|")) + ")\\\\b"; };
  std::string s;
  s += "{\n";
  s += "  \"name\": \"Osk\",\n  \"scopeName\": \"source.osk\",\n  \"fileTypes\": [\"osk\"],\n";
  s += "  \"comment\": \"Made by trinx's build from the lexer's tables.\",\n";
  s += "  \"patterns\": [\n";
  s += "    {\"name\": \"comment.line.double-slash.osk\", \"match\": \"//.*$\"},\n";
  s += "    {\"name\": \"comment.block.osk\", \"begin\": \"/\\\\*\", \"end\": \"\\\\*/\"},\n";
  s += "    {\"name\": \"string.quoted.double.osk\", \"begin\": \"\\\"\", \"end\": \"\\\"\",\n";
  s += "     \"patterns\": [{\"name\": \"constant.character.escape.osk\", \"match\": \"\\\\\\\\.\"}]},\n";
  s += "    {\"name\": \"string.quoted.single.osk\", \"begin\": \"'\", \"end\": \"'\",\n";
  s += "     \"patterns\": [{\"name\": \"constant.character.escape.osk\", \"match\": \"\\\\\\\\.\"}]},\n";
  s += "    {\"name\": \"constant.numeric.osk\", \"match\": \"\\\\b" + json_escape(kNumber) + "\"},\n";
  s += "    {\"name\": \"keyword.control.osk\", \"match\": \"" + words(t.keywords) + "\"},\n";
  s += "    {\"name\": \"constant.language.osk\", \"match\": \"" + words(t.constants) + "\"},\n";
  s += "    {\"name\": \"keyword.operator.word.osk\", \"match\": \"" + words(t.word_operators) + "\"},\n";
  // Operator texts are escaped first for the regex, then for JSON.
  s += "    {\"name\": \"keyword.operator.osk\", \"match\": \"" + json_escape(join(ops, "|")) + "\"}\n";
  s += "  ]\n}\n";
  return s;
}

}  // namespace

// Exit status 2 is a usage error and 1 a failed write. The && chain stops at the first failed
// file, so later files are not written, and perror adds the errno text to the directory name.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  std::filesystem::path out = argv[1];
  Tables t = read_tables();
  bool ok = write_file(out / "vim/syntax/osk.vim", vim_syntax(t)) &&
            write_file(out / "vim/ftdetect/osk.vim", "au BufRead,BufNewFile *.osk setfiletype osk\n") &&
            write_file(out / "osk.tmLanguage.json", textmate_grammar(t));
  if (!ok) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
