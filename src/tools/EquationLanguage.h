#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>

#include <array>
#include <functional>

// One parameter row of the equation evaluator: a code that ":CODE" refers to
// and its value and attributes.
struct ztEquationRow {
  // Order of the columns: the value, then the attributes.
  enum Column { Value = 0, Age, Min, LoLo, Lo, Hi, HiHi, Max, Hys, ColumnCount };
  QByteArray code;
  std::array<double, ColumnCount> columns{};
};

// The equation language: numbers, + - * / and parentheses, ";"-separated
// lists, functions and ":CODE[.ATTR]" parameter references. An equation
// evaluates to one double or to the 1-based position of its first error.
//
// Evaluation works on a writable copy of the text: parenthesised parts are
// evaluated first and replaced by two-character value markers ("?" and the
// 1-based index of the value in the enclosing level's list), then each level
// is a sum of products of factors. Plain logic: the parameter rows and the
// question to the user come from the caller.
class ztEquationEvaluator {
 public:
  // Asks the user for a value of an unknown reference (upper case); false
  // when the user declined. answer is empty on entry.
  using AskFn = std::function<bool(const QByteArray& reference, QByteArray& answer)>;
  // Seconds since midnight UTC, for "time".
  using ClockFn = std::function<int()>;

  enum Op { Assign, Add, Subtract, Multiply, Divide };

  static constexpr int kMaxValues = 24;    // values of one level
  static constexpr int kMaxResults = 4;    // ";"-separated results of one level
  // Nesting deeper than this fails at the "(" that exceeds it, so a hostile
  // text cannot exhaust the stack.
  static constexpr int kMaxDepth = 100;

  ztEquationEvaluator();

  // Rows that references read (first code match, ignoring case). Not owned;
  // must outlive the evaluation. nullptr: no rows.
  void SetRows(const QList<ztEquationRow>* rows) { rows_ = rows; }
  void SetAsk(AskFn ask) { ask_ = std::move(ask); }
  void SetClock(ClockFn clock) { clock_ = std::move(clock); }

  // Evaluates text, which is rewritten (pass a copy). Returns 0 and the first
  // result in value (0 for an empty text), or the 1-based position of the
  // first error; negative when the user declined to give a value there.
  // Starts a new substitution list.
  int EvaluateExpression(QByteArray& text, double& value);

  // The answers given during the last evaluation: upper-case reference ->
  // answer as typed.
  const QHash<QByteArray, QByteArray>& Substitutions() const { return subst_; }

  // The leading decimal number of text (leading blanks skipped; optional
  // sign, digits, decimal point, exponent; C locale), 0 when there is none.
  // Hexadecimal, "inf" and "nan" are not numbers.
  static double LeadingNumber(const QByteArray& text);
  // The whole text as a number (blanks around it allowed); false when it is
  // anything else.
  static bool ParseNumber(const QByteArray& text, double& value);

 private:
  struct Level {
    double values[kMaxValues];
    int count = 0;
  };

  // Spans are 0-based [start, end) of the text being evaluated.
  int EvalArgumentList(int start, int end, double* results, int& count, int depth);
  int EvalTerm(int start, int end, const Level& level, Op op, double& result);
  int EvalFactor(int start, int end, const Level& level, Op op, double& term);
  int FetchArgument(int nameEnd, int end, const Level& level, int k, double& value);
  int ResolveParameter(int start, int end, int colon, double& value);

  // Position of an operator with nothing after it in its term or level.
  int OperatorAtEnd(int op) const;
  // Text after a value marker group (markers, blanks, its ")") must be blank
  // up to end; returns 0 or the position of the first offending character.
  int CheckAfterGroup(int p, int end) const;
  int CheckBlankTail(int p, int end) const;
  bool BlankSpan(int start, int end) const;

  // Scans a decimal number at [p, end); false when none starts there. stop
  // is set to the first character after it.
  static bool ScanNumber(const char* p, const char* end, double& value, const char*& stop);

  char* s_ = nullptr;
  int len_ = 0;
  const QList<ztEquationRow>* rows_ = nullptr;
  AskFn ask_;
  ClockFn clock_;
  QHash<QByteArray, QByteArray> subst_;
};
