// Evaluations per second of typical equations: our equation language against
// muparser on the same expressions, in one run. Our language evaluates from
// the text every time (as the window's "=" does); muparser is measured both
// from the text (SetExpr + Eval) and from its compiled bytecode (Eval only).
#include "tools/EquationLanguage.h"

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Equation {
  const char* ours;
  const char* mu;
};

// Each entry is one expression written twice: ours marks row codes with ":" and separates
// arguments with ";", while muparser uses bare names, "," and "AIN_MIN"/"AIN_MAX" for the row's
// columns. For example, "(:AIN-4)*6.25" with AIN at 12 gives 50, and "sqrt(:X*:X+:Y*:Y)" gives 5.
const Equation kEquations[] = {
    {":PAR01*:PAR02", "PAR01*PAR02"},
    {"(:AIN-4)*6.25", "(AIN-4)*6.25"},
    {"abs (:AIN.MAX-:AIN.MIN)", "abs(AIN_MAX-AIN_MIN)"},
    {"sqrt(:X*:X+:Y*:Y)", "sqrt(X*X+Y*Y)"},
    {"2.5*sin(torad(:PHI))+1", "2.5*sin(torad(PHI))+1"},
    {"pow(:T/100;2)*0.5-3", "(T/100)^2*0.5-3"},
    {"clip(:AIN*1.8+32;0;100)", "clip(AIN*1.8+32,0,100)"},
    {"gt(:PAR01;:PAR02;:PAR01-:PAR02;0)", "PAR01>PAR02 ? PAR01-PAR02 : 0"},
    {"ln(:P/1013.25)*-8434.5", "ln(P/1013.25)*-8434.5"},
    {"mod(:COUNT;60)+round(:T*10)/10", "mod(COUNT,60)+round(T*10)/10"},
};
constexpr int kCount = int(std::size(kEquations));

// Row values: code, value, and for AIN its MIN and MAX.
struct Var {
  const char* code;
  double value;
};
// The first nine values belong to kCodes[0..8] as row values; the last two are AIN's minimum and
// maximum, which only muparser sees as variables of their own.
double g_vars[] = {3.5, 4.25, 12.0, 3.0, 4.0, 30.0, 2150.0, 950.5, 1234.0, 4.0, 20.0};
const char* const kCodes[] = {"PAR01", "PAR02", "AIN", "X", "Y", "PHI", "T", "P", "COUNT", "AIN_MIN", "AIN_MAX"};

// Builds nine rows, one per code up to COUNT, with the value in the first column; AIN also gets
// Min 4 and Max 20, so "abs (:AIN.MAX-:AIN.MIN)" gives 16.
QList<ztEquationRow> Rows() {
  QList<ztEquationRow> rows;
  for (int i = 0; i < 9; ++i) {
    ztEquationRow r;
    r.code = kCodes[i];
    r.columns = {g_vars[i], 0, 0, 0, 0, 100, 100, 100, 1};
    if (r.code == "AIN") {
      r.columns[ztEquationRow::Min] = g_vars[9];
      r.columns[ztEquationRow::Max] = g_vars[10];
    }
    rows.append(r);
  }
  return rows;
}

double MuTorad(double x) { return x * 3.14159265358979323846 / 180; }
// Both operands are truncated to int32_t first, so mod(1234;60) gives 34.
double MuMod(double a, double b) { return double(int32_t(a) % int32_t(b)); }
// Halves round upward, so -2.5 gives -2.
double MuRound(double x) { return std::floor(x + 0.5); }
// Swapping the bounds makes their order irrelevant; clip(12*1.8+32;0;100) stays 53.6.
double MuClip(double x, double a, double b) {
  if (a > b) std::swap(a, b);
  return x < a ? a : x > b ? b : x;
}

// Variables are bound by address to g_vars, so every parser reads the same shared values at each
// Eval.
std::unique_ptr<mu::Parser> MakeParser(const char* expr) {
  auto p = std::make_unique<mu::Parser>();
  for (int i = 0; i < 11; ++i) p->DefineVar(kCodes[i], &g_vars[i]);
  p->DefineFun("torad", MuTorad);
  p->DefineFun("mod", MuMod);
  p->DefineFun("round", MuRound);
  p->DefineFun("clip", MuClip);
  p->SetExpr(expr);
  return p;
}

// Both must give the same numbers, or the comparison measures nothing.
void CheckSame() {
  const QList<ztEquationRow> rows = Rows();
  ztEquationEvaluator eval;
  eval.SetRows(&rows);
  for (const Equation& e : kEquations) {
    QByteArray t = e.ours;
    double ours = 0;
    const int err = eval.EvaluateExpression(t, ours);
    const double mu = MakeParser(e.mu)->Eval();
    // The tolerance is relative to muparser's result but never below an absolute 1e-9.
    if (err || std::fabs(ours - mu) > 1e-9 * std::max(1.0, std::fabs(mu))) {
      std::fprintf(stderr, "mismatch: %s = %.17g (error %d), muparser %.17g\n", e.ours, ours, err, mu);
      std::exit(1);
    }
  }
}

void BM_Ours(benchmark::State& state) {
  const QList<ztEquationRow> rows = Rows();
  ztEquationEvaluator eval;
  eval.SetRows(&rows);
  std::vector<QByteArray> texts;
  for (const Equation& e : kEquations) texts.emplace_back(e.ours);
  double sum = 0;
  for (auto _ : state) {
    // Every pass evaluates all ten texts, so items processed counts single equations.
    for (const QByteArray& t : texts) {
      QByteArray work = t;  // the evaluation rewrites its copy
      double v;
      eval.EvaluateExpression(work, v);
      sum += v;
    }
  }
  // Keeping the sum alive stops the evaluations from being optimized away.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_MuParserFromText(benchmark::State& state) {
  std::vector<std::unique_ptr<mu::Parser>> parsers;
  for (const Equation& e : kEquations) parsers.push_back(MakeParser(e.mu));
  double sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) {
      // Setting the text again on every pass makes muparser parse it each time, like our evaluator
      // does.
      parsers[size_t(i)]->SetExpr(kEquations[i].mu);
      sum += parsers[size_t(i)]->Eval();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_MuParserCompiled(benchmark::State& state) {
  std::vector<std::unique_ptr<mu::Parser>> parsers;
  for (const Equation& e : kEquations) {
    parsers.push_back(MakeParser(e.mu));
    parsers.back()->Eval();  // compiles to bytecode
  }
  double sum = 0;
  for (auto _ : state) {
    for (auto& p : parsers) sum += p->Eval();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCount);
}

BENCHMARK(BM_Ours);
BENCHMARK(BM_MuParserFromText);
BENCHMARK(BM_MuParserCompiled);

}  // namespace

int main(int argc, char** argv) {
  // CheckSame runs before the benchmarks start, so a mismatch exits with code 1 before any timing.
  CheckSame();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
