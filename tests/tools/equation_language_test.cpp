#include "tools/EquationLanguage.h"

#include <gtest/gtest.h>

#include "support/Spawn.h"
#include <QStringList>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kNoError = 0;

// An evaluator with rows X (AGE 42) and TEMP, answers "7" for every
// question and counts the questions.
struct Fixture {
  Fixture() {
    ztEquationRow x;
    x.code = "X";
    x.columns = {5, 42, -10, -5, 0, 50, 60, 70, 2};
    ztEquationRow t;
    t.code = "temp";
    t.columns = {21.5, 0, 0, 0, 0, 100, 100, 100, 1};
    rows = {x, t};
    eval.SetRows(&rows);
    eval.SetAsk([this](const QByteArray& ref, QByteArray& answer) {
      asked.append(ref);
      answer = reply;
      return accept;
    });
    eval.SetClock([] { return 3 * 3600 + 25 * 60 + 7; });
  }
  int Run(const QByteArray& equation, double& value) {
    QByteArray copy = equation;
    return eval.EvaluateExpression(copy, value);
  }
  QList<ztEquationRow> rows;
  ztEquationEvaluator eval;
  QList<QByteArray> asked;
  QByteArray reply = "7";
  bool accept = true;
};

struct Case {
  const char* equation;
  int error;      // 0: success with value
  double value;
  const char* asked;  // the question put to the user, "" for none
};

void RunTable(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    Fixture f;
    double v = -12345;
    const int err = f.Run(c->equation, v);
    EXPECT_EQ(err, c->error) << '"' << c->equation << '"';
    if (err == 0 && c->error == 0) {
      EXPECT_NEAR(v, c->value, 1e-12 * std::max(1.0, std::fabs(c->value))) << c->equation;
    }
    EXPECT_EQ(f.asked.join('|'), QByteArray(c->asked)) << c->equation;
  }
}

}  // namespace

// The outcomes the language is defined by, quirks included.
TEST(EquationLanguage, Outcomes) {
  const Case cases[] = {
      {"", kNoError, 0, ""},
      {"2+3*4", kNoError, 14, ""},
      {"(2+3)*4", kNoError, 20, ""},
      {"-(3)", kNoError, -3, ""},
      {"1+-3", kNoError, -2, ""},  // the later sign wins
      {"1--3", kNoError, -2, ""},
      {"1-+3", kNoError, 4, ""},
      {"2*-3", kNoError, -6, ""},
      {"1E-3", kNoError, 0.001, ""},
      {"1e-3", 2, 0, ""},  // the term "1e" has a letter after its number
      {"1;2", kNoError, 1, ""},
      {"1;2;3;4;5", 8, 0, ""},
      {"2,5", 2, 0, ""},
      {"2 5", 3, 0, ""},
      {"1+", 3, 0, ""},
      {"(1+)", 3, 0, ""},
      {"4/0", 3, 0, ""},
      {"sqrt(-1)", 5, 0, ""},
      {"mod(7;0)", 4, 0, ""},
      {"pow(2)", 4, 0, ""},
      {"pow (2;10)", kNoError, 1024, ""},
      {"ABS(-2)", kNoError, 2, ""},
      {"xyz", 1, 0, ""},
      {"gt(1;2)", kNoError, 2, ""},
      {"gt(1;2;10;20)", kNoError, 20, ""},
      {"gt(1;2)+abs(3)", 3, 0, ""},  // three values on the level: the four-argument form
      {"clip(5;10;0)", kNoError, 5, ""},
      {"clip(-1;0;10)", kNoError, 0, ""},
      {"round(-2.5)", kNoError, -2, ""},
      {"torad(540)", kNoError, kPi, ""},
      {"mod(-7;3)", kNoError, -1, ""},
      {"or(-1;0)", kNoError, 4294967295.0, ""},
      {":X.AGE-1", kNoError, 7, "X.AGE-1"},  // a capital E keeps the sign in the reference
      {":X.AGE - 1", 8, 0, ""},
      {"(:X.AGE)-1", kNoError, 41, ""},
      // References: rows by code ignoring case, attributes, the user for the rest.
      {":x", kNoError, 5, ""},
      {":TEMP*2", kNoError, 43, ""},
      {":X.MIN+:X.LOLO+:X.LO+:X.HI+:X.HIHI+:X.MAX+:X.HYS", kNoError, -10 - 5 + 0 + 50 + 60 + 70 + 2, ""},
      {":x.age", kNoError, 42, ""},
      {":X.ALR", kNoError, 7, "X.ALR"},  // no such column: asked
      {":Y*:y+:Y", kNoError, 56, "Y"},   // asked once per evaluation
      {":X.HI.LO", kNoError, 7, "X.HI.LO"},
      {":X   ", kNoError, 5, ""},  // blanks after a reference at the end
      {"2   ", kNoError, 2, ""},
      // Functions.
      {"abs(-0.5)", kNoError, 0.5, ""},
      {"mod(7.9;-2.9)", kNoError, 1, ""},
      {"mod(-2147483648;-1)", kNoError, 0, ""},
      {"mod(4294967297;5)", kNoError, 1, ""},  // the low 32 bits: 1
      {"and(12;10)+xor(12;10)*100", kNoError, 8 + 600, ""},
      {"and(-1;-1)", kNoError, 4294967295.0, ""},
      {"pow(-2;3)", kNoError, -8, ""},
      {"pow(-2;0.5)", 4, 0, ""},
      {"pow(0;0)", 4, 0, ""},
      {"pow(0;2)", kNoError, 0, ""},
      {"sqrt(2.25)", kNoError, 1.5, ""},
      {"ln(exp(2))", kNoError, 2, ""},
      {"log(1000)", kNoError, 3, ""},
      {"ln(0)", 3, 0, ""},
      {"log(-1)", 4, 0, ""},
      {"cos(0)+sin(0)+tan(0)", kNoError, 1, ""},
      {"acos(-1)", kNoError, kPi, ""},
      {"asin(1.5)", 5, 0, ""},
      {"atan2(1;-1)", kNoError, 3 * kPi / 4, ""},
      {"atan(1)", kNoError, kPi / 4, ""},
      {"floor(-1.5)+ceil(-1.5)*10", kNoError, -2 - 10, ""},
      {"round(2.5)", kNoError, 3, ""},
      {"torad(-90)", kNoError, -kPi / 2, ""},
      {"torad(720)", kNoError, 0, ""},
      {"todeg(pi)", kNoError, 180, ""},
      {"todeg(3*pi)", kNoError, 180, ""},
      {"Pi", kNoError, kPi, ""},
      {"time", kNoError, 3 * 3600 + 25 * 60 + 7, ""},
      {"eq(1;1;5;6)+eq(1;2;5;6)*10", kNoError, 65, ""},
      {"ge(2;2;1;0)+le(3;2;10;0)+lt(1;2;100;0)", kNoError, 101, ""},
      {"lt(1;2)", kNoError, 1, ""},
      {"le(5;2)", kNoError, 2, ""},
      {"ge(-1;2)", kNoError, 2, ""},
      {"atan2 ( 0 ; 1 )", kNoError, 0, ""},
      {"absolute(1)", 4, 0, ""},  // "abs" with more letters: no argument after the name
      // Numbers and signs.
      {".5+5.", kNoError, 5.5, ""},
      {"2.5E+2", kNoError, 250, ""},
      {"-2*3", kNoError, -6, ""},
      {"10/4/5", kNoError, 0.5, ""},
      {"1-2-3", kNoError, -4, ""},
      {"(1;2)", kNoError, 1, ""},
      {";5", kNoError, 0, ""},
      {"((((2))))", kNoError, 2, ""},
      {"  ", kNoError, 0, ""},
      {"- 2", kNoError, -2, ""},
      {"1 + -2", kNoError, -1, ""},  // a blank term between signs is empty too
  };
  RunTable(std::begin(cases), std::end(cases));
}

// Where each kind of error points (1-based; negative: the user declined).
TEST(EquationLanguage, ErrorPositions) {
  const Case cases[] = {
      {"1+?", 3, 0, ""},          // outside the allowed set
      {"2\xB0", 2, 0, ""},
      {"1+(2", 3, 0, ""},         // "(" without partner
      {"1+()", 3, 0, ""},         // nothing inside
      {"( )", 1, 0, ""},
      {"2*)", 3, 0, ""},          // a stray ")" is text after nothing
      {"2)", 2, 0, ""},
      {"(1;2;3;4;5)", 9, 0, ""},  // fifth result
      {"2**3", 3, 0, ""},         // empty factor
      {"2* *3", 4, 0, ""},
      {"*3", 1, 0, ""},
      {"2*", 3, 0, ""},           // operator at the end of the equation
      {"2* ", 4, 0, ""},
      {"(2*)", 3, 0, ""},         // ... and inside parentheses
      {"2*;3", 2, 0, ""},
      {"(1;)", 3, 0, ""},
      {"1;", 3, 0, ""},
      {"1 2", 3, 0, ""},          // text after a number
      {"12ab", 3, 0, ""},
      {"foo", 1, 0, ""},          // no number at all
      {".", 1, 0, ""},
      {":X x", 4, 0, ""},         // text after a reference
      {"sqrt 4", 5, 0, ""},       // missing argument
      {"clip(1;2)", 5, 0, ""},
      {"eq(1;2;3)", 3, 0, ""},
      {"1+4/(2-2)", 5, 0, ""},    // division by zero: the character after "/"
      {"4/ 0", 3, 0, ""},
      {":Q+1", -1, 0, "Q"},       // declined
      {"2*(:Q)", -4, 0, "Q"},
  };
  double v;
  // An empty answer counts as declining.
  Fixture empty;
  empty.reply = "";
  EXPECT_EQ(empty.Run("1+:Q", v), -3);
  for (const Case& c : cases) {
    Fixture f;
    if (c.error < 0) f.accept = false;
    double value = 0;
    const int err = f.Run(c.equation, value);
    EXPECT_EQ(err, c.error) << '"' << c.equation << '"';
    if (c.error == 0) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.equation;
    }
    EXPECT_EQ(f.asked.join('|'), QByteArray(c.asked)) << c.equation;
  }
}

// Where the language would be undefined or hostile, it fails cleanly.
TEST(EquationLanguage, GuardsAndMends) {
  const Case cases[] = {
      {"mod(1e300;3)", 4, 0, ""},   // beyond any integer
      {"or(1;-1e19)", 3, 0, ""},
      {"torad(1e300)", 6, 0, ""},
      {"inf", 1, 0, ""},            // the number scanner knows decimals only
      {"nan", 1, 0, ""},
      {"0x10", 2, 0, ""},
      {"abs(2)3", 7, 0, ""},        // text after a call, a value or pi is an error
      {"(2)3", 4, 0, ""},
      {"(2) (3)", 5, 0, ""},
      {"pi2", 3, 0, ""},
      {"pi(2)", 3, 0, ""},
      {":A(1)", 3, 0, ""},          // a reference cannot hold a parenthesised part
      {"(;1)", 1, 0, ""},           // its markers would not fit before the ")"
      {"pow(;1)", 4, 0, ""},
      {"pow(0.5;1)*(2) ", kNoError, 1, ""},
      {"1e400", kNoError, std::numeric_limits<double>::infinity(), ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    double v = 0;
    const int err = f.Run(c.equation, v);
    EXPECT_EQ(err, c.error) << c.equation;
    if (!err && !c.error) {
      EXPECT_EQ(v, c.value) << c.equation;
    }
  }
  // Nesting: deep enough for any real equation, and a hostile one fails at
  // the "(" that goes too deep instead of exhausting the stack.
  Fixture f;
  double v = 0;
  const int ok = ztEquationEvaluator::kMaxDepth - 1;
  EXPECT_EQ(f.Run(QByteArray(ok, '(') + "7" + QByteArray(ok, ')'), v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(f.Run(QByteArray(ok + 1, '(') + "7" + QByteArray(ok + 1, ')'), v), ok + 1);
  EXPECT_EQ(f.Run(QByteArray(200000, '(') + "7" + QByteArray(200000, ')'), v), ok + 1);
}

// 24 values fit one level, the 25th fails at its "("; spread over two levels they work.
TEST(EquationLanguage, ValueListLimit) {
  QByteArray flat = "(1)";
  for (int i = 2; i <= 24; ++i) flat += "+(" + QByteArray::number(i) + ")";
  Fixture f;
  double v = 0;
  ASSERT_EQ(f.Run(flat, v), 0);
  EXPECT_EQ(v, 300);
  const int at25 = int(flat.size()) + 2;
  EXPECT_EQ(f.Run(flat + "+(25)", v), at25);
  EXPECT_EQ(f.Run("(" + flat + ")+(25)", v), 0);
  EXPECT_EQ(v, 325);
  // Four results of a function list count as four values.
  QByteArray lists;
  for (int i = 0; i < 6; ++i) lists += "+gt(1;2;3;" + QByteArray::number(i) + ")";
  EXPECT_EQ(f.Run(lists, v), 0);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(f.Run(lists + "+abs(1)", v), int(lists.size()) + 5);
}

// Each leading number of an answer is its value; none reads as 0.
TEST(EquationLanguage, AnswersAndLeadingNumbers) {
  const struct {
    QByteArray text;
    double value;
  } cases[] = {{"12.5 volts", 12.5}, {"  -3e2x", -300}, {"volts", 0}, {"0x1F", 0},
               {"inf", 0},           {"+.5", 0.5},      {"1,5", 1},   {"7.", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(ztEquationEvaluator::LeadingNumber(c.text), c.value) << c.text.constData();
    Fixture f;
    f.reply = c.text;
    double v = -1;
    EXPECT_EQ(f.Run(":Z", v), 0);
    EXPECT_EQ(v, c.value) << c.text.constData();
    EXPECT_EQ(f.eval.Substitutions().value("Z"), c.text);
  }
  double v = 0;
  EXPECT_TRUE(ztEquationEvaluator::ParseNumber(" 2.5e1 ", v));
  EXPECT_EQ(v, 25);
  EXPECT_FALSE(ztEquationEvaluator::ParseNumber("2.5x", v));
  EXPECT_FALSE(ztEquationEvaluator::ParseNumber("", v));
}

namespace {

// Random expressions of the subset Python writes the same way, side by side
// in both notations.
struct Gen {
  std::mt19937 rng;
  int Pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
  QByteArray Literal() {
    const int whole = Pick(1000);
    QByteArray t = QByteArray::number(whole);
    if (Pick(2)) t += "." + QByteArray::number(Pick(1000)).rightJustified(3, '0');
    return t;
  }
  void Factor(int depth, QByteArray& ours, QByteArray& py) {
    const int k = depth > 3 ? Pick(2) : Pick(8);
    if (k == 0) {
      const QByteArray l = Literal();
      ours += l;
      py += l;
    } else if (k == 1) {
      const QByteArray l = Literal();
      ours += "(-" + l + ")";
      py += "(-" + l + ")";
    } else if (k == 2 || k == 3) {
      ours += "(";
      py += "(";
      Sum(depth + 1, ours, py);
      ours += ")";
      py += ")";
    } else if (k == 4) {
      const QByteArray b = Literal(), e = QByteArray::number(Pick(7) - 3);
      ours += "pow(" + b + ";" + e + ")";
      py += "pow(" + b + "," + e + ")";
    } else {
      // Each function with an inner function that keeps it in its domain
      // (the domain errors themselves come from division by zero and pow).
      static const char* const kOuter[] = {"abs", "sqrt", "exp", "sin", "cos", "atan", "floor", "ceil", "ln"};
      static const char* const kInner[] = {"", "abs", "atan", "", "", "", "", "", "abs"};
      const int f = Pick(9);
      const QByteArray name = kOuter[f], inner = kInner[f];
      const QByteArray open = inner.isEmpty() ? QByteArray("(") : "(" + inner + "(";
      const QByteArray close = inner.isEmpty() ? QByteArray(")") : f == 8 ? QByteArray(")+1)") : QByteArray("))");
      ours += (Pick(2) ? name : name.toUpper()) + open;
      py += name + open;
      Sum(depth + 1, ours, py);
      ours += close;
      py += close;
    }
  }
  void Product(int depth, QByteArray& ours, QByteArray& py) {
    const int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) {
        const char op = Pick(2) ? '*' : '/';
        ours += op;
        py += op;
        if (Pick(6) == 0) {  // a negative literal right after the operator
          const QByteArray l = Literal();
          ours += "-" + l;
          py += "(-" + l + ")";
          continue;
        }
      }
      Factor(depth, ours, py);
    }
  }
  void Sum(int depth, QByteArray& ours, QByteArray& py) {
    const int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) {
        const char op = Pick(2) ? '+' : '-';
        ours += op;
        py += op;
      }
      if (Pick(5) == 0) {
        ours += ' ';
      }
      Product(depth, ours, py);
    }
  }
};

}  // namespace

TEST(EquationLanguage, RandomExpressionsMatchPython) {
  Gen g{std::mt19937(20261214)};
  QList<QByteArray> ours, py;
  for (int i = 0; i < 3000; ++i) {
    QByteArray a, b;
    g.Sum(0, a, b);
    ours.append(a);
    py.append(b);
  }
  const char* script =
      "import math,sys\n"
      "env={'__builtins__':{},'abs':abs,'sqrt':math.sqrt,'exp':math.exp,'sin':math.sin,'cos':math.cos,\n"
      "     'atan':math.atan,'floor':lambda x: float(math.floor(x)),'ceil':lambda x: float(math.ceil(x)),\n"
      "     'ln':math.log,'pow':math.pow}\n"
      "for line in sys.stdin:\n"
      "    try:\n"
      "        print(repr(float(eval(line, env))))\n"
      "    except (ZeroDivisionError, ValueError):\n"
      "        print('ERR')\n"
      "    except OverflowError:\n"
      "        print('SKIP')\n";
  const ztTest::RunResult p = ztTest::Run(ZT_PYTHON3, {"-c", script}, py.join('\n') + '\n');
  ASSERT_TRUE(p.finished);
  const QList<QByteArray> expect = p.out.trimmed().split('\n');
  ASSERT_EQ(expect.size(), ours.size()) << p.err.constData();
  int compared = 0, errors = 0;
  for (int i = 0; i < ours.size(); ++i) {
    const QByteArray& e = expect[i];
    if (e == "SKIP") continue;
    Fixture f;
    double v = 0;
    const int err = f.Run(ours[i], v);
    if (e == "ERR") {
      EXPECT_GT(err, 0) << ours[i].constData() << " (python: " << py[i].constData() << ")";
      ++errors;
      continue;
    }
    const double want = e.toDouble();
    ASSERT_EQ(err, 0) << ours[i].constData() << " (python: " << py[i].constData() << ")";
    if (std::isinf(want)) {
      EXPECT_EQ(v, want) << ours[i].constData();
    } else {
      EXPECT_NEAR(v, want, 1e-9 * std::max(1.0, std::fabs(want))) << ours[i].constData();
    }
    ++compared;
  }
  // The generator must exercise both paths for the comparison to mean anything.
  std::fprintf(stderr, "compared %d, errors %d\n", compared, errors);
  EXPECT_GT(compared, 2000);
  EXPECT_GT(errors, 10);
}
