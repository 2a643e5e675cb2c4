/*
 * Evaluates equations of parameter references, numbers, functions and the four operators, with
 * parentheses and ";" lists. EvaluateExpression checks the characters and hands the whole text to
 * EvalArgumentList, which evaluates each parenthesised part by a nested call and writes its values
 * back into the text as two-byte markers. The level is then cut into terms (EvalTerm) and factors
 * (EvalFactor); a function reads its arguments from the markers after its name, and
 * ResolveParameter takes references from the rows or asks the user. s_ and len_ are valid only
 * during EvaluateExpression, and the text passed in is rewritten. Errors are 1-based character
 * positions, negative for an unanswered reference.
 */
#include "tools/EquationLanguage.h"

#include <QDateTime>
#include <QTime>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

namespace {

enum Fn {
  FnAbs, FnMod, FnOr, FnAnd, FnXor, FnPow, FnSqrt, FnLn, FnLog, FnExp, FnCos, FnSin, FnTan, FnAcos, FnAsin,
  FnAtan2, FnAtan, FnClip, FnFloor, FnRound, FnCeil, FnToRad, FnToDeg, FnPi, FnTime, FnEq, FnGt, FnGe, FnLt, FnLe
};

// A table entry: the name, its length for a prefix compare, and how many argument markers
// FetchArgument reads.
struct FnName {
  const char* name;
  int len;
  Fn fn;
  int args;  // -1: two or four, by the level's value count
};

// Tried in this order, each as a prefix: "atan2" before "atan".
constexpr FnName kFunctions[] = {
    {"abs", 3, FnAbs, 1},     {"mod", 3, FnMod, 2},     {"or", 2, FnOr, 2},       {"and", 3, FnAnd, 2},
    {"xor", 3, FnXor, 2},     {"pow", 3, FnPow, 2},     {"sqrt", 4, FnSqrt, 1},   {"ln", 2, FnLn, 1},
    {"log", 3, FnLog, 1},     {"exp", 3, FnExp, 1},     {"cos", 3, FnCos, 1},     {"sin", 3, FnSin, 1},
    {"tan", 3, FnTan, 1},     {"acos", 4, FnAcos, 1},   {"asin", 4, FnAsin, 1},   {"atan2", 5, FnAtan2, 2},
    {"atan", 4, FnAtan, 1},   {"clip", 4, FnClip, 3},   {"floor", 5, FnFloor, 1}, {"round", 5, FnRound, 1},
    {"ceil", 4, FnCeil, 1},   {"torad", 5, FnToRad, 1}, {"todeg", 5, FnToDeg, 1}, {"pi", 2, FnPi, 0},
    {"time", 4, FnTime, 0},   {"eq", 2, FnEq, 4},       {"gt", 2, FnGt, -1},      {"ge", 2, FnGe, -1},
    {"lt", 2, FnLt, -1},      {"le", 2, FnLe, -1},
};

constexpr double kPi = 3.14159265358979323846;

// '?' and control bytes are outside this set, so the two-byte value markers EvalArgumentList
// writes cannot come from typed text.
bool Allowed(unsigned char c) {
  return c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || (c >= '0' && c <= '9') ||
         c == ':' || c == ';' || c == ' ' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Truncates toward zero and keeps the low 32 bits as a signed number. false
// for NaN and magnitudes whose truncation does not fit 64 bits, where the
// conversion would be undefined.
bool Low32(double x, int32_t& out) {
  // The bound is 2^63, and NaN fails the test too. Example: 4294967297.9 truncates to 4294967297,
  // whose low 32 bits give 1; -1.5 gives -1.
  if (!(std::fabs(x) < 9223372036854775808.0)) return false;
  out = int32_t(uint32_t(uint64_t(int64_t(x))));
  return true;
}

// Brings an angle in degrees of magnitude above 360 back by whole turns.
bool ReduceDegrees(double& x) {
  // Whole turns come from the truncated value by integer division: 725 gives 725 / 360 = 2 and 725
  // - 720 = 5, -725 gives -5. Magnitudes up to 360 stay as they are.
  if (std::fabs(x) <= 360) return true;
  int32_t n;
  if (!Low32(x, n)) return false;
  x -= 360.0 * double(n / 360);
  return true;
}

double StrtodC(const char* first, const char* last) {
  // One C locale for the process, made at first use; strtod_l with it reads a dot as the decimal
  // sign whatever the current locale. The copy gives strtod a terminated string, as the range sits
  // inside a larger text.
  static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  std::string copy(first, last);
  return strtod_l(copy.c_str(), nullptr, c);
}

}  // namespace

// By default time reads whole seconds since midnight UTC.
ztEquationEvaluator::ztEquationEvaluator() {
  clock_ = [] { return QDateTime::currentDateTimeUtc().time().msecsSinceStartOfDay() / 1000; };
}

// Reads a sign, digits with an optional fraction, and an exponent taken only when a digit follows
// it: "1e" reads 1 and stops at the "e", ".5" reads 0.5, "." fails. The sign is applied after the
// rest is converted. stop is left after the last character read; on false, value and stop are
// untouched.
bool ztEquationEvaluator::ScanNumber(const char* p, const char* end, double& value, const char*& stop) {
  const char* q = p;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  const char* mantissa = q;
  int digits = 0;
  while (q < end && *q >= '0' && *q <= '9') ++q, ++digits;
  if (q < end && *q == '.') {
    ++q;
    while (q < end && *q >= '0' && *q <= '9') ++q, ++digits;
  }
  if (!digits) return false;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && *e >= '0' && *e <= '9') {
      while (e < end && *e >= '0' && *e <= '9') ++e;
      q = e;
    }
  }
  double v = 0;
  auto r = std::from_chars(mantissa, q, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != q) v = StrtodC(mantissa, q);  // out of range: inf or 0 as strtod gives
  value = negative ? -v : v;
  stop = q;
  return true;
}

// Skips spaces and tabs and reads the number at the front, ignoring the rest, or 0 when there is
// none: "12abc" gives 12 and "abc" gives 0.
double ztEquationEvaluator::LeadingNumber(const QByteArray& text) {
  const char* p = text.constData();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  double v = 0;
  const char* stop;
  return ScanNumber(p, end, v, stop) ? v : 0;
}

// Unlike LeadingNumber, the whole trimmed text must be the number: " 1.5 " passes, "1.5x" fails
// and value is left as it was.
bool ztEquationEvaluator::ParseNumber(const QByteArray& text, double& value) {
  const QByteArray t = text.trimmed();
  const char* stop;
  double v;
  if (!ScanNumber(t.constData(), t.constData() + t.size(), v, stop) || stop != t.constData() + t.size()) return false;
  value = v;
  return true;
}

// True for an empty span as well.
bool ztEquationEvaluator::BlankSpan(int start, int end) const {
  for (int i = start; i < end; ++i)
    if (s_[i] != ' ') return false;
  return true;
}

int ztEquationEvaluator::OperatorAtEnd(int op) const {
  // At the very end of the equation the position is just past its last
  // character; inside it, the operator itself.
  return BlankSpan(op + 1, len_) ? len_ + 1 : op + 1;
}

// The 1-based position of the first non-space in [p, end), or 0 when all are spaces.
int ztEquationEvaluator::CheckBlankTail(int p, int end) const {
  for (; p < end; ++p)
    if (s_[p] != ' ') return p + 1;
  return 0;
}

// Skips a group's markers, the blanks and one ")" that closed it, then wants nothing else. Markers
// past the ones a call used are skipped too, so abs(1;2) gives 1, and a group used as a factor
// gives its first value.
int ztEquationEvaluator::CheckAfterGroup(int p, int end) const {
  while (p + 1 < end && s_[p] == '?') p += 2;
  while (p < end && s_[p] == ' ') ++p;
  if (p < end && s_[p] == ')') ++p;
  return CheckBlankTail(p, end);
}

// Characters are checked before anything else, so an unknown one is reported wherever it stands;
// empty text gives 0 with value 0. A top-level list yields its first item: "1;2" gives 1.
int ztEquationEvaluator::EvaluateExpression(QByteArray& text, double& value) {
  value = 0;
  // Answers are kept for one evaluation only.
  subst_.clear();
  for (qsizetype i = 0; i < text.size(); ++i)
    if (!Allowed(uchar(text[i]))) return int(i) + 1;
  if (text.isEmpty()) return 0;
  if (text.size() > 1000000) return 1000001;  // positions must stay well inside int
  s_ = text.data();
  len_ = int(text.size());
  double results[kMaxResults];
  int count = 0;
  int err = EvalArgumentList(0, len_, results, count, 0);
  s_ = nullptr;
  if (err) return err;
  value = results[0];
  return 0;
}

// Evaluates [start, end) as a ";" list, the items in results and their number in count. Each
// parenthesised part is evaluated by a nested call and then replaced by blanks and markers "?"
// plus a 1-based byte index into level.values, its ")" left in place: "pow(2;3)" becomes "pow",
// two markers and ")".
int ztEquationEvaluator::EvalArgumentList(int start, int end, double* results, int& count, int depth) {
  Level level;
  // Parenthesised parts first, each replaced by its value markers.
  for (int i = start; i < end; ++i) {
    if (s_[i] != '(') continue;
    int nest = 1, j = i + 1;
    for (; j < end; ++j) {
      if (s_[j] == '(') ++nest;
      else if (s_[j] == ')' && --nest == 0) break;
    }
    // An unmatched "(" or one with only blanks inside is an error at the "(".
    if (j >= end || BlankSpan(i + 1, j)) return i + 1;
    // Nesting deeper than kMaxDepth, or more values in one level than kMaxValues, is also reported
    // at the "(".
    if (depth + 1 >= kMaxDepth) return i + 1;
    double sub[kMaxResults];
    int n = 0;
    int err = EvalArgumentList(i + 1, j, sub, n, depth + 1);
    if (err) return err;
    if (level.count + n > kMaxValues) return i + 1;
    // The markers must stay in front of the ")": a list with empty items
    // such as "(;1)" has no room for them and would overwrite what follows.
    if (2 * n > j - i) return i + 1;
    // The "(" and all up to the ")" become blanks before the markers go in; the markers take 2 * n
    // of the j - i bytes, e.g. "(1;2)" has j - i = 4 for two markers.
    std::memset(s_ + i, ' ', size_t(j - i));
    for (int k = 0; k < n; ++k) {
      s_[i + 2 * k] = '?';
      s_[i + 2 * k + 1] = char(level.count + 1);
      level.values[level.count++] = sub[k];
    }
    i = j;
  }

  // Terms: "+", "-" and ";" end one, unless the sign follows "*", "/" or a
  // capital "E" (a negative factor or an exponent).
  for (int k = 0; k < kMaxResults; ++k) results[k] = 0;
  // Each item starts at 0 with Assign; a leading sign applies to that 0, so "-3" gives 0 - 3.
  count = 1;
  Op op = Assign;
  int termStart = start;
  int lastOp = -1;  // the operator in front of the current term
  // The loop runs one step past end to close the last term. A blank term between signs is skipped
  // and the later sign takes effect: "1+-2" gives -1.
  for (int i = start; i <= end; ++i) {
    if (i < end) {
      const char c = s_[i];
      if (c != '+' && c != '-' && c != ';') continue;
      if (c != ';') {
        int b = i - 1;
        while (b >= start && s_[b] == ' ') --b;
        if (b >= start && (s_[b] == '*' || s_[b] == '/' || s_[b] == 'E')) continue;
      }
    }
    if (!BlankSpan(termStart, i)) {
      int err = EvalTerm(termStart, i, level, op, results[count - 1]);
      if (err) return err;
    } else if (i == end && lastOp >= 0) {
      // The level ends with an operator.
      return start == 0 && end == len_ ? len_ + 1 : lastOp + 1;
    }
    if (i == end) break;
    if (s_[i] == ';') {
      // An item beyond kMaxResults is an error at its ";".
      if (count == kMaxResults) return i + 1;
      ++count;
      op = Assign;
    } else {
      op = s_[i] == '+' ? Add : Subtract;
    }
    lastOp = i;
    termStart = i + 1;
  }
  return 0;
}

// Splits a term at "*" and "/" and folds the factors in order, so 8/2*2 gives 8; op then adds,
// subtracts or assigns the term to result. A term ending in an operator is reported through
// OperatorAtEnd.
int ztEquationEvaluator::EvalTerm(int start, int end, const Level& level, Op op, double& result) {
  double term = 0;
  Op fop = Assign;
  int factorStart = start;
  for (int i = start; i <= end; ++i) {
    if (i < end && s_[i] != '*' && s_[i] != '/') continue;
    if (i == end && factorStart > start && BlankSpan(factorStart, end)) return OperatorAtEnd(factorStart - 1);
    int err = EvalFactor(factorStart, i, level, fop, term);
    if (err) return err;
    if (i == end) break;
    fop = s_[i] == '*' ? Multiply : Divide;
    factorStart = i + 1;
  }
  switch (op) {
    case Add: result += term; break;
    case Subtract: result -= term; break;
    default: result = term; break;
  }
  return 0;
}

// The k-th marker after a function name: blanks are skipped, then the marker sits 2 * k bytes on.
// A missing or out-of-range marker is an error just past the name.
int ztEquationEvaluator::FetchArgument(int nameEnd, int end, const Level& level, int k, double& value) {
  int a = nameEnd;
  while (a < end && s_[a] == ' ') ++a;
  const int p = a + 2 * k;
  if (p + 1 >= end || s_[p] != '?') return nameEnd + 1;
  const int idx = int(uchar(s_[p + 1])) - 1;
  if (idx < 0 || idx >= level.count) return nameEnd + 1;
  value = level.values[idx];
  return 0;
}

// A factor is a ":" reference, a group marker, a function call (matched by name prefix after
// lower-casing the factor in place) or a number, and only blanks may follow it. The value then
// multiplies, divides or starts term; dividing by zero is an error at the first character after
// the "/".
int ztEquationEvaluator::EvalFactor(int start, int end, const Level& level, Op op, double& term) {
  int p = start;
  while (p < end && s_[p] == ' ') ++p;
  // A blank factor is reported at the operator that follows it: position 3 in "2**3".
  if (p >= end) return p + 1;
  double v = 0;
  if (s_[p] == ':') {
    int q = p + 1;
    while (q < end && s_[q] != ' ') ++q;
    if (int err = CheckBlankTail(q, end)) return err;
    // A parenthesised part inside a reference left a marker: no code holds one.
    for (int x = p + 1; x < q; ++x)
      if (s_[x] == '?') return x + 1;
    if (int err = ResolveParameter(p + 1, q, p, v)) return err;
  } else if (s_[p] == '?') {
    const int idx = p + 1 < end ? int(uchar(s_[p + 1])) - 1 : -1;
    if (idx < 0 || idx >= level.count) return p + 1;
    v = level.values[idx];
    if (int err = CheckAfterGroup(p, end)) return err;
  } else {
    for (int i = p; i < end; ++i)
      if (s_[i] >= 'A' && s_[i] <= 'Z') s_[i] = char(s_[i] + ('a' - 'A'));
    const FnName* f = nullptr;
    for (const FnName& c : kFunctions) {
      if (c.len <= end - p && std::memcmp(s_ + p, c.name, size_t(c.len)) == 0) {
        f = &c;
        break;
      }
    }
    if (f) {
      const int nameEnd = p + f->len;
      // gt, ge, lt and le take four arguments when the level holds more than two values, else two:
      // gt(5;3) gives 5 and gt(1;2;3;4) gives 4.
      const int nargs = f->args >= 0 ? f->args : (level.count > 2 ? 4 : 2);
      double a[4] = {0, 0, 0, 0};
      for (int k = 0; k < nargs; ++k)
        if (int err = FetchArgument(nameEnd, end, level, k, a[k])) return err;
      // Domain errors are reported just past the function name.
      const int domain = nameEnd + 1;
      int32_t ia, ib;
      switch (f->fn) {
        case FnAbs: v = std::fabs(a[0]); break;
        case FnMod:
          if (!Low32(a[0], ia) || !Low32(a[1], ib) || ib == 0) return domain;
          // x % -1 is always 0 and is given directly, as INT32_MIN % -1 would overflow. %
          // truncates toward zero: mod(-7;3) gives -1.
          v = ib == -1 ? 0 : double(ia % ib);
          break;
        case FnOr:
        case FnAnd:
        case FnXor: {
          if (!Low32(a[0], ia) || !Low32(a[1], ib)) return domain;
          // The bits are combined unsigned and the result is not sign-extended: or(-1;0) gives
          // 4294967295.
          const uint32_t ua = uint32_t(ia), ub = uint32_t(ib);
          v = double(f->fn == FnOr ? (ua | ub) : f->fn == FnAnd ? (ua & ub) : (ua ^ ub));
          break;
        }
        case FnPow:
          // A negative base needs a whole exponent and a zero base a positive one, so pow(0;0) and
          // pow(0;-1) are refused.
          if (a[0] < 0 && a[1] != std::floor(a[1])) return domain;
          if (a[0] == 0 && !(a[1] > 0)) return domain;
          v = std::pow(a[0], a[1]);
          break;
        case FnSqrt:
          if (a[0] < 0) return domain;
          v = std::sqrt(a[0]);
          break;
        case FnLn:
          // !(x > 0) also refuses NaN.
          if (!(a[0] > 0)) return domain;
          v = std::log(a[0]);
          break;
        case FnLog:
          if (!(a[0] > 0)) return domain;
          v = std::log10(a[0]);
          break;
        case FnExp: v = std::exp(a[0]); break;
        case FnCos: v = std::cos(a[0]); break;
        case FnSin: v = std::sin(a[0]); break;
        case FnTan: v = std::tan(a[0]); break;
        case FnAcos:
          if (a[0] < -1 || a[0] > 1) return domain;
          v = std::acos(a[0]);
          break;
        case FnAsin:
          if (a[0] < -1 || a[0] > 1) return domain;
          v = std::asin(a[0]);
          break;
        case FnAtan2: v = std::atan2(a[0], a[1]); break;
        case FnAtan: v = std::atan(a[0]); break;
        case FnClip: {
          double lo = a[1], hi = a[2];
          // Bounds may come in either order: clip(15;10;0) gives 10.
          if (lo > hi) std::swap(lo, hi);
          v = a[0] < lo ? lo : a[0] > hi ? hi : a[0];
          break;
        }
        case FnFloor: v = std::floor(a[0]); break;
        // Halves go up: round(2.5) gives 3, round(-2.5) gives -2.
        case FnRound: v = std::floor(a[0] + 0.5); break;
        case FnCeil: v = std::ceil(a[0]); break;
        // torad reduces before converting and todeg after: todeg(7) is about 401.07 and comes back
        // as about 41.07.
        case FnToRad:
          v = a[0];
          if (!ReduceDegrees(v)) return domain;
          v *= kPi / 180;
          break;
        case FnToDeg:
          v = a[0] * 180 / kPi;
          if (!ReduceDegrees(v)) return domain;
          break;
        case FnPi: v = kPi; break;
        case FnTime: v = clock_ ? clock_() : 0; break;
        case FnEq: v = a[0] == a[1] ? a[2] : a[3]; break;
        case FnGt:
        case FnGe:
        case FnLt:
        case FnLe: {
          // With two arguments the compared values are also the results, so gt gives the larger
          // and lt the smaller of the two.
          if (nargs == 2) {
            a[2] = a[0];
            a[3] = a[1];
          }
          const bool c = f->fn == FnGt ? a[0] > a[1] : f->fn == FnGe ? a[0] >= a[1] : f->fn == FnLt ? a[0] < a[1]
                                                                                                   : a[0] <= a[1];
          v = c ? a[2] : a[3];
          break;
        }
      }
      // Text after the call is an error, as after a number.
      if (nargs == 0) {
        if (int err = CheckBlankTail(nameEnd, end)) return err;
      } else {
        // After a call with arguments, the markers it read and any further ones are passed over by
        // CheckAfterGroup.
        int m = nameEnd;
        while (m < end && s_[m] == ' ') ++m;
        if (int err = CheckAfterGroup(m, end)) return err;
      }
    } else {
      const char* stop;
      if (!ScanNumber(s_ + p, s_ + end, v, stop)) return p + 1;
      if (int err = CheckBlankTail(int(stop - s_), end)) return err;
    }
  }
  switch (op) {
    case Multiply: term *= v; break;
    case Divide:
      if (v == 0) return start + 1;
      term /= v;
      break;
    default: term = v; break;
  }
  return 0;
}

// Upper-cases the reference in place and splits it at its first "." into code and attribute.
// Without an attribute the row's value is read; an attribute must match a list entry exactly, its
// place giving the column from Age on. The first row whose code matches regardless of case wins.
// No matching row, an unknown attribute, or no rows at all sends the reference to ask_.
int ztEquationEvaluator::ResolveParameter(int start, int end, int colon, double& value) {
  // Upper case in place: the text is ours to rewrite, and rows, attributes
  // and the substitution list all compare in upper case.
  for (int i = start; i < end; ++i)
    if (s_[i] >= 'a' && s_[i] <= 'z') s_[i] = char(s_[i] - ('a' - 'A'));
  const char* ref = s_ + start;
  const int refLen = end - start;
  const char* dot = static_cast<const char*>(std::memchr(ref, '.', size_t(refLen)));
  const int codeLen = dot ? int(dot - ref) : refLen;
  if (rows_) {
    int column = -1;
    if (!dot) {
      column = ztEquationRow::Value;
    } else {
      // The order follows the row's columns from Age on: MIN is Age + 1.
      static const char* const kAttributes[] = {"AGE", "MIN", "LOLO", "LO", "HI", "HIHI", "MAX", "HYS"};
      const char* attr = dot + 1;
      const size_t attrLen = size_t(ref + refLen - attr);
      for (int k = 0; k < 8; ++k)
        if (std::strlen(kAttributes[k]) == attrLen && std::memcmp(attr, kAttributes[k], attrLen) == 0)
          column = ztEquationRow::Age + k;
    }
    if (column >= 0) {
      const QByteArrayView code(ref, codeLen);
      for (const ztEquationRow& row : *rows_) {
        if (row.code.size() == codeLen && row.code.compare(code, Qt::CaseInsensitive) == 0) {
          value = row.columns[size_t(column)];
          return 0;
        }
      }
    }
  }
  // Not a row: the user's answer, asked once per evaluation.
  const QByteArray key(ref, refLen);
  // The answer is cached under the whole reference, attribute included. A missing ask_, a cancel
  // or an empty answer gives a negative error at the ":"; otherwise the answer's leading number is
  // the value, 0 when it has none.
  QByteArray answer = subst_.value(key);
  if (answer.isEmpty()) {
    if (!ask_ || !ask_(key, answer) || answer.isEmpty()) return -(colon + 1);
    subst_.insert(key, answer);
  }
  value = LeadingNumber(answer);
  return 0;
}
