// kestrium.indicators: 36 charting indicators.  Each is a function of window parameters that only
// builds a factor expression (or a named record of expressions) from the base series and the
// operators of kestrium.func and kestrium.rolling; nothing is evaluated here.
//
// The formulas are written in the notation of common/formula.hpp, and the trees come out as Python builds
// them from the same formulas:
// - Every operator, base series and record type is looked up by name in this module's namespace
//   (then among the builtins) when the indicator runs, so a user who rebinds a name sees it used.
// - Arithmetic, comparisons and & go through the Python number protocol, so a number on the left
//   reaches the node's reflected operator exactly as it does in Python, and operand order and
//   grouping show in the tree as the formula writes them.
// - Steps run in the order Python would evaluate the formula: operands left to right, a name
//   looked up when evaluation reaches it.
// - A local (RSV, LC, MID, ...) is built by `s.let` when its line runs and is one node shared wherever
//   it is used; a sub-expression written twice in a formula is built twice.
#include "common/formula.hpp"
#include "common/pyhelpers.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- expression building

using kx::formula::Builder;
using kx::formula::call;
using kx::formula::Formula;
using kx::formula::global;

// The operators and base series, looked up by name when an indicator runs.
KX_FORMULA_CALL(ABS)
KX_FORMULA_CALL(AVEDEV)
KX_FORMULA_CALL(COUNT)
KX_FORMULA_CALL(DMA)
KX_FORMULA_CALL(EMA_CN)
KX_FORMULA_CALL(HHV)
KX_FORMULA_CALL(IF)
KX_FORMULA_CALL(LLV)
KX_FORMULA_CALL(MA)
KX_FORMULA_CALL(MAX)
KX_FORMULA_CALL(REF)
KX_FORMULA_CALL(SLOPE)
KX_FORMULA_CALL(SMA_CN)
KX_FORMULA_CALL(STD)
KX_FORMULA_CALL(SUM)

const Formula CLOSE = global("CLOSE"), OPEN = global("OPEN"), HIGH = global("HIGH"), LOW = global("LOW");
const Formula VOL = global("VOL"), TURNOVER = global("TURNOVER"), CAPITAL = global("CAPITAL");

// The record type `name` holding the given fields.
Formula record(const char* name, std::vector<Formula> fields) { return call(name, std::move(fields)); }

using Params = const py::object*;

// ---------------------------------------------------------------- the indicators

py::object KDJ(Builder& s, Params p) {
    const Formula N = p[0], M1 = p[1], M2 = p[2];
    Formula RSV = s.let((CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100);
    Formula K = s.let(EMA_CN(RSV, M1 * 2 - 1));
    Formula D = s.let(EMA_CN(K, M2 * 2 - 1));
    Formula J = s.let(K * 3 - D * 2);
    return s.build(record("KDJResult", {K, D, J}));
}

// The daily true range: the largest of the day's range and the distances of its high and its low
// from the previous close.  DMI and ATR both spell it out.
Formula true_range() { return MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))); }

py::object DMI(Builder& s, Params p) {
    const Formula M1 = p[0], M2 = p[1];
    Formula TR = s.let(SUM(true_range(), M1));
    Formula HD = s.let(HIGH - REF(HIGH, 1));
    Formula LD = s.let(REF(LOW, 1) - LOW);
    Formula DMP = s.let(SUM(IF((HD > 0) & (HD > LD), HD, 0), M1));
    Formula DMM = s.let(SUM(IF((LD > 0) & (LD > HD), LD, 0), M1));
    Formula DI1 = s.let(DMP * 100 / TR);
    Formula DI2 = s.let(DMM * 100 / TR);
    Formula ADX = s.let(MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2));
    Formula ADXR = s.let((ADX + REF(ADX, M2)) / 2);
    return s.build(record("DMIResult", {DI1, DI2, ADX, ADXR}));
}

py::object MACD(Builder& s, Params p) {
    const Formula SHORT = p[0], LONG = p[1], M = p[2];
    Formula DIFF = s.let(EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG));
    Formula DEA = s.let(EMA_CN(DIFF, M));
    Formula HIST = s.let((DIFF - DEA) * 2);
    return s.build(record("MACDResult", {DIFF, DEA, HIST}));
}

py::object RSI(Builder& s, Params p) {
    const Formula N = p[0];
    Formula LC = s.let(REF(CLOSE, 1));
    return s.build(MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N) * 100);
}

py::object BOLL(Builder& s, Params p) {
    const Formula N = p[0], P = p[1];
    Formula MID = s.let(MA(CLOSE, N));
    Formula UPPER = s.let(MID + STD(CLOSE, N) * P);
    Formula LOWER = s.let(MID - STD(CLOSE, N) * P);
    return s.build(record("BOLLResult", {UPPER, MID, LOWER}));
}

py::object WR(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build((HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100);
}

Formula bias(const Formula& L) { return (CLOSE - MA(CLOSE, L)) / MA(CLOSE, L) * 100; }

py::object BIAS(Builder& s, Params p) {
    Formula BIAS1 = s.let(bias(p[0]));
    Formula BIAS2 = s.let(bias(p[1]));
    Formula BIAS3 = s.let(bias(p[2]));
    return s.build(record("BIASResult", {BIAS1, BIAS2, BIAS3}));
}

py::object ASI(Builder& s, Params p) {
    const Formula M1 = p[0], M2 = p[1];
    Formula LC = s.let(REF(CLOSE, 1));
    Formula AA = s.let(ABS(HIGH - LC));
    Formula BB = s.let(ABS(LOW - LC));
    Formula CC = s.let(ABS(HIGH - REF(LOW, 1)));
    Formula DD = s.let(ABS(LC - REF(OPEN, 1)));
    Formula R = s.let(
        IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4, IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4)));
    // Kept as written: LC is subtracted and added back.
    Formula X = s.let(CLOSE - LC + (CLOSE - OPEN) / 2 + LC - REF(OPEN, 1));
    Formula SI = s.let(X * 16 / R * MAX(AA, BB));
    Formula ASI_ = s.let(SUM(SI, M1));
    Formula ASIT = s.let(MA(ASI_, M2));
    return s.build(record("ASIResult", {ASI_, ASIT}));
}

py::object VR(Builder& s, Params p) {
    const Formula M1 = p[0], M = p[1];
    Formula LC = s.let(REF(CLOSE, 1));
    // A day whose close equals the previous close counts with the down days.
    Formula VR_ = s.let(SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1) * 100);
    Formula MAVR = s.let(MA(VR_, M));
    return s.build(record("VRResult", {VR_, MAVR}));
}

py::object ARBR(Builder& s, Params p) {
    const Formula M1 = p[0];
    Formula AR = s.let(SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1) * 100);
    Formula BR = s.let(SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / SUM(MAX(0, REF(CLOSE, 1) - LOW), M1) * 100);
    return s.build(record("ARBRResult", {AR, BR}));
}

py::object DPO(Builder& s, Params p) {
    const Formula M1 = p[0], M2 = p[1], M3 = p[2];
    Formula DPO_ = s.let(CLOSE - REF(MA(CLOSE, M1), M2));
    Formula MADPO = s.let(MA(DPO_, M3));
    return s.build(record("DPOResult", {DPO_, MADPO}));
}

py::object TRIX(Builder& s, Params p) {
    const Formula M1 = p[0], M2 = p[1];
    Formula TR = s.let(EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1));
    Formula TRIX_ = s.let((TR - REF(TR, 1)) / REF(TR, 1) * 100);
    Formula MATRIX = s.let(MA(TRIX_, M2));
    return s.build(record("TRIXResult", {TRIX_, MATRIX}));
}

// (MA(CLOSE, a) + MA(CLOSE, b) + MA(CLOSE, c) + MA(CLOSE, d)) / 4, added from the left.
Formula mean_of_four_averages(Params windows) {
    return (MA(CLOSE, windows[0]) + MA(CLOSE, windows[1]) + MA(CLOSE, windows[2]) + MA(CLOSE, windows[3])) / 4;
}

py::object BBIBOLL(Builder& s, Params p) {
    const Formula M = p[4], N = p[5];
    Formula BBIBOLL_ = s.let(mean_of_four_averages(p));
    Formula UP = s.let(BBIBOLL_ + M * STD(BBIBOLL_, N));
    Formula DOWN = s.let(BBIBOLL_ - M * STD(BBIBOLL_, N));
    return s.build(record("BBIBOLLResult", {BBIBOLL_, UP, DOWN}));
}

py::object MCST(Builder& s, Params) {
    // The weight is a node, so DMA smooths with a per-day weight.
    return s.build(DMA(TURNOVER / VOL, 100 * VOL / CAPITAL));
}

py::object OBOS(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build(SUM(IF(CLOSE > REF(CLOSE, 1), 1, -1), N));
}

py::object LWR(Builder& s, Params p) {
    const Formula N = p[0], M1 = p[1], M2 = p[2];
    Formula RSV = s.let((HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100);
    Formula LWR1 = s.let(SMA_CN(RSV, M1, 1));
    Formula LWR2 = s.let(SMA_CN(LWR1, M2, 1));
    return s.build(record("LWRResult", {LWR1, LWR2}));
}

py::object ACCER(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build(SLOPE(CLOSE, N) / CLOSE);
}

py::object CYF(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build(100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N)));
}

py::object FSL(Builder& s, Params) {
    Formula SWL = s.let((EMA_CN(CLOSE, 5) * 7 + EMA_CN(CLOSE, 10) * 3) / 10);
    // The weight is a node never below 1 where defined; the recursion is kept as the formula has it.
    Formula SWS = s.let(DMA(EMA_CN(CLOSE, 12), MAX(1, 100 * (SUM(VOL, 5) / (3 * CAPITAL)))));
    return s.build(record("FSLResult", {SWL, SWS}));
}

py::object ADTM(Builder& s, Params p) {
    const Formula N = p[0], M = p[1];
    Formula DTM = s.let(IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1))));
    Formula DBM = s.let(IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1))));
    Formula STM = s.let(SUM(DTM, N));
    Formula SBM = s.let(SUM(DBM, N));
    Formula ADTM_ = s.let(IF(STM > SBM, (STM - SBM) / STM, IF(STM == SBM, 0, (STM - SBM) / SBM)));
    Formula MAADTM = s.let(MA(ADTM_, M));
    return s.build(record("ADTMResult", {ADTM_, MAADTM}));
}

py::object ATR(Builder& s, Params p) {
    const Formula N = p[0], M = p[1];
    // TR holds the true range summed over M days, and ATR the N-day average of that sum.
    Formula TR = s.let(SUM(true_range(), M));
    Formula ATR_ = s.let(MA(TR, N));
    return s.build(record("ATRResult", {TR, ATR_}));
}

py::object DKX(Builder& s, Params p) {
    const Formula M = p[0];
    Formula MID = s.let((3 * CLOSE + LOW + OPEN + HIGH) / 6);
    // Weights 20 down to 2 on the lags 0 to 18, then weight 1 on the lag 20: no term has the lag 19.
    Formula total = 20 * MID;
    for (int lag = 1; lag <= 18; ++lag) total = total + (20 - lag) * REF(MID, lag);
    Formula DKX_ = s.let((total + REF(MID, 20)) / 210);
    Formula MADKX = s.let(MA(DKX_, M));
    return s.build(record("DKXResult", {DKX_, MADKX}));
}

py::object TAPI(Builder& s, Params p) {
    const Formula M = p[0];
    Formula TAPI_ = s.let(TURNOVER / CLOSE);
    Formula MATAPI = s.let(MA(TAPI_, M));
    return s.build(record("TAPIResult", {TAPI_, MATAPI}));
}

py::object OSC(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build(100 * (CLOSE - MA(CLOSE, N)));
}

Formula typical_price() { return (HIGH + LOW + CLOSE) / 3; }

py::object CCI(Builder& s, Params p) {
    const Formula N = p[0];
    Formula TYP = s.let(typical_price());
    return s.build((TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N)));
}

py::object ROC(Builder& s, Params p) {
    const Formula N = p[0];
    return s.build(100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N));
}

py::object MFI(Builder& s, Params p) {
    const Formula N = p[0];
    Formula TYP = s.let(typical_price());
    // Both comparisons are strict: a day whose typical price is unchanged adds to neither sum.
    Formula V1 = s.let(SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N) / SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N));
    return s.build(100 - 100 / (1 + V1));
}

py::object MTM(Builder& s, Params p) {
    const Formula N = p[0], M = p[1];
    Formula MTM_ = s.let(CLOSE - REF(CLOSE, N));
    Formula MAMTM = s.let(MA(MTM_, M));
    return s.build(record("MTMResult", {MTM_, MAMTM}));
}

py::object MARSI(Builder& s, Params p) {
    const Formula N = p[0];
    Formula LC = s.let(REF(CLOSE, 1));
    Formula RSI_ = s.let(SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1) * 100);
    return s.build(MA(RSI_, N));
}

py::object SKD(Builder& s, Params p) {
    const Formula N = p[0], M = p[1];
    Formula LOWV = s.let(LLV(LOW, N));
    Formula HIGHV = s.let(HHV(HIGH, N));
    Formula RSV = s.let((CLOSE - LOWV) / (HIGHV - LOWV) * 100);
    Formula SKD_K = s.let(EMA_CN(EMA_CN(RSV, M), M));
    Formula SKD_D = s.let(MA(SKD_K, M));
    return s.build(record("SKDResult", {SKD_K, SKD_D}));
}

py::object UDL(Builder& s, Params p) {
    const Formula M = p[4];
    Formula UDL_ = s.let(mean_of_four_averages(p));
    Formula MAUDL = s.let(MA(UDL_, M));
    return s.build(record("UDLResult", {UDL_, MAUDL}));
}

py::object CR(Builder& s, Params p) {
    const Formula N = p[0];
    Formula MID = s.let(REF(HIGH + LOW, 1) / 2);
    Formula CR_ = s.let(SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N) * 100);
    // MACRk: the Mk-day average of CR lagged by 1 + int(Mk / 2.5) days.
    std::vector<Formula> fields{CR_};
    for (int k = 0; k < 4; ++k) {
        const Formula Mk = p[1 + k];
        fields.push_back(s.let(REF(MA(CR_, Mk), 1 + call("int", {Mk / 2.5}))));
    }
    return s.build(record("CRResult", std::move(fields)));
}

py::object MASS(Builder& s, Params p) {
    const Formula N1 = p[0], N2 = p[1], M = p[2];
    Formula MASS_ = s.let(SUM(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1), N2));
    Formula MAMASS = s.let(MA(MASS_, M));
    return s.build(record("MASSResult", {MASS_, MAMASS}));
}

py::object PSY(Builder& s, Params p) {
    const Formula M = p[0], N = p[1];
    Formula PSY_ = s.let(COUNT(CLOSE > REF(CLOSE, 1), N) / N * 100);
    Formula MAPSY = s.let(MA(PSY_, M));
    return s.build(record("PSYResult", {PSY_, MAPSY}));
}

py::object PCNT(Builder& s, Params) {
    // Relative to the current close, not the previous one.
    return s.build((CLOSE - REF(CLOSE, 1)) / CLOSE * 100);
}

py::object CYR(Builder& s, Params p) {
    const Formula N = p[0], M = p[1];
    Formula DIVE = s.let(0.01 * EMA_CN(TURNOVER, N) / EMA_CN(VOL, N));
    Formula CYR_ = s.let((DIVE / REF(DIVE, 1) - 1) * 100);
    Formula MACYR = s.let(MA(CYR_, M));
    return s.build(record("CYRResult", {CYR_, MACYR}));
}

// ---------------------------------------------------------------- the function table

constexpr int MAX_PARAMS = 6;
constexpr int MAX_FIELDS = 5;

struct Param {
    const char* name;
    int default_value;
};

struct Indicator {
    const char* name;
    const char* doc;
    int n_params;
    Param params[MAX_PARAMS];
    const char* record;  // the record type returned, or nullptr for a single node
    int n_fields;
    const char* fields[MAX_FIELDS];
    py::object (*build)(Builder&, Params);
};

// In the order the module defines them (MTM before MARSI); each record type is created just before
// the function that returns it.  One row per indicator, kept out of the formatter's reflow.
// clang-format off
const Indicator INDICATORS[] = {
    {"KDJ", "随机波动指标", 3, {{"N", 9}, {"M1", 3}, {"M2", 3}}, "KDJResult", 3, {"K", "D", "J"}, KDJ},
    {"DMI", "\n    DMI 趋向指标\n    ", 2, {{"M1", 14}, {"M2", 6}}, "DMIResult", 4, {"DI1", "DI2", "ADX", "ADXR"}, DMI},
    {"MACD", "\n    MACD 指数平滑移动平均线\n    ", 3, {{"SHORT", 12}, {"LONG", 26}, {"M", 9}}, "MACDResult", 3,
     {"DIFF", "DEA", "HIST"}, MACD},
    {"RSI", "\n    RSI 相对强弱指标\n    ", 1, {{"N", 6}}, nullptr, 0, {}, RSI},
    {"BOLL", "\n    BOLL 布林带\n    ", 2, {{"N", 20}, {"P", 2}}, "BOLLResult", 3, {"UPPER", "MID", "LOWER"}, BOLL},
    {"WR", "\n    W&R 威廉指标\n    ", 1, {{"N", 10}}, nullptr, 0, {}, WR},
    {"BIAS", "\n    BIAS 乖离率\n    ", 3, {{"L1", 5}, {"L4", 3}, {"L5", 10}}, "BIASResult", 3,
     {"BIAS1", "BIAS2", "BIAS3"}, BIAS},
    {"ASI", "\n    ASI 震动升降指标\n    ", 2, {{"M1", 26}, {"M2", 10}}, "ASIResult", 2, {"ASI", "ASIT"}, ASI},
    {"VR", "\n    VR容量比率\n    ", 2, {{"M1", 26}, {"M", 6}}, "VRResult", 2, {"VR", "MAVR"}, VR},
    {"ARBR", "\n    ARBR人气意愿指标\n    ", 1, {{"M1", 26}}, "ARBRResult", 2, {"AR", "BR"}, ARBR},
    {"DPO", "区间震荡线", 3, {{"M1", 20}, {"M2", 10}, {"M3", 6}}, "DPOResult", 2, {"DPO", "MADPO"}, DPO},
    {"TRIX", "三重指数平均移动平均", 2, {{"M1", 12}, {"M2", 20}}, "TRIXResult", 2, {"TRIX", "MATRIX"}, TRIX},
    {"BBIBOLL", "多空指标", 6, {{"M1", 3}, {"M2", 6}, {"M3", 12}, {"M4", 24}, {"M", 6}, {"N", 11}}, "BBIBOLLResult", 3,
     {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"}, BBIBOLL},
    {"MCST", "市场成本", 0, {}, nullptr, 0, {}, MCST},
    {"OBOS", "超买超卖指标", 1, {{"N", 10}}, nullptr, 0, {}, OBOS},
    {"LWR", "LWR威廉指标", 3, {{"N", 9}, {"M1", 3}, {"M2", 3}}, "LWRResult", 2, {"LWR1", "LWR2"}, LWR},
    {"ACCER", "幅度涨速", 1, {{"N", 8}}, nullptr, 0, {}, ACCER},
    {"CYF", "市场能量 CYF", 1, {{"N", 21}}, nullptr, 0, {}, CYF},
    {"FSL", "分水岭", 0, {}, "FSLResult", 2, {"SWL", "SWS"}, FSL},
    {"ADTM", "动态买卖气指标 ADTM", 2, {{"N", 23}, {"M", 8}}, "ADTMResult", 2, {"ADTM", "MAADTM"}, ADTM},
    {"ATR", "真实波幅 ATR", 2, {{"N", 23}, {"M", 9}}, "ATRResult", 2, {"TR", "ATR"}, ATR},
    {"DKX", "多空线", 1, {{"M", 10}}, "DKXResult", 2, {"DKX", "MADKX"}, DKX},
    {"TAPI", "加权指数成交值", 1, {{"M", 6}}, "TAPIResult", 2, {"TAPI", "MATAPI"}, TAPI},
    {"OSC", "变动速率线", 1, {{"N", 10}}, nullptr, 0, {}, OSC},
    {"CCI", "商品路径指标", 1, {{"N", 14}}, nullptr, 0, {}, CCI},
    {"ROC", "变形率指标", 1, {{"N", 12}}, nullptr, 0, {}, ROC},
    {"MFI", "资金流量指标", 1, {{"N", 14}}, nullptr, 0, {}, MFI},
    {"MTM", "动量线", 2, {{"N", 14}, {"M", 6}}, "MTMResult", 2, {"MTM", "MAMTM"}, MTM},
    {"MARSI", "相对强弱平均线", 1, {{"N", 6}}, nullptr, 0, {}, MARSI},
    {"SKD", "慢速随机指标", 2, {{"N", 9}, {"M", 3}}, "SKDResult", 2, {"SKD_K", "SKD_D"}, SKD},
    {"UDL", "引力线", 5, {{"N1", 3}, {"N2", 5}, {"N3", 10}, {"N4", 20}, {"M", 6}}, "UDLResult", 2, {"UDL", "MAUDL"}, UDL},
    {"CR", "CR指标", 5, {{"N", 26}, {"M1", 10}, {"M2", 20}, {"M3", 40}, {"M4", 62}}, "CRResult", 5,
     {"CR", "MACR1", "MACR2", "MACR3", "MACR4"}, CR},
    {"MASS", "梅斯线", 3, {{"N1", 9}, {"N2", 25}, {"M", 6}}, "MASSResult", 2, {"MASS", "MAMASS"}, MASS},
    {"PSY", "心理线", 2, {{"M", 12}, {"N", 9}}, "PSYResult", 2, {"PSY", "MAPSY"}, PSY},
    {"PCNT", "幅度比", 0, {}, nullptr, 0, {}, PCNT},
    {"CYR", "市场强弱", 2, {{"N", 13}, {"M", 5}}, "CYRResult", 2, {"CYR", "MACYR"}, CYR},
};
// clang-format on
constexpr std::size_t N_INDICATORS = sizeof(INDICATORS) / sizeof(INDICATORS[0]);

const char* const EXPORTS[] = {
    "KDJ",     "DMI",  "MACD", "RSI",   "BOLL",  "WR",  "BIAS", "ASI",  "VR",   "ARBR", "DPO",  "TRIX",
    "BBIBOLL", "MCST", "OBOS", "LWR",   "ACCER", "CYF", "FSL",  "ADTM", "ATR",  "DKX",  "TAPI", "OSC",
    "CCI",     "ROC",  "MFI",  "MARSI", "MTM",   "SKD", "UDL",  "CR",   "MASS", "PSY",  "PCNT", "CYR",
};

// ---------------------------------------------------------------- calling convention

// Binds the call's arguments to the indicator's parameters; false with a TypeError set when the
// call does not fit.  Keywords are matched in the order given, defaults fill the rest.
bool bind_arguments(const Indicator& ind, PyObject* args, PyObject* kwargs, py::object (&values)[MAX_PARAMS]) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool has_keywords = kwargs && PyDict_GET_SIZE(kwargs) != 0;
    if (ind.n_params == 0) {
        if (has_keywords) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", ind.name);
            return false;
        }
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", ind.name, nargs);
            return false;
        }
        return true;
    }
    if (nargs > ind.n_params) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", ind.name,
                     "at most", (Py_ssize_t)ind.n_params, ind.n_params == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (has_keywords) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", ind.name);
                return false;
            }
            int index = -1;
            for (int i = 0; i < ind.n_params && index < 0; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, ind.params[i].name) == 0) index = i;
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", ind.name, key);
                return false;
            }
            if (index < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", ind.name, key);
                return false;
            }
            values[index] = py::reinterpret_borrow<py::object>(value);
        }
    }
    for (int i = 0; i < ind.n_params; ++i) {
        if (!values[i]) values[i] = py::int_(ind.params[i].default_value);
    }
    return true;
}

PyObject* run(const Indicator& ind, PyObject* module, PyObject* args, PyObject* kwargs) {
    try {
        py::object values[MAX_PARAMS];
        if (!bind_arguments(ind, args, kwargs, values)) return nullptr;
        Builder builder(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module)));
        return ind.build(builder, values).release().ptr();
    } catch (...) {
        kx::set_error_from_current_exception();
    }
    return nullptr;
}

template <std::size_t I>
PyObject* entry(PyObject* module, PyObject* args, PyObject* kwargs) {
    return run(INDICATORS[I], module, args, kwargs);
}

template <std::size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    using Entry = PyObject* (*)(PyObject*, PyObject*, PyObject*);
    return std::array<Entry, sizeof...(I)>{&entry<I>...};
}

// The functions keep pointers to their method records and texts for the life of the process.
PyMethodDef METHODS[N_INDICATORS];
std::string METHOD_DOCS[N_INDICATORS];

// "NAME(P=default, ...)\n--\n\n" in front of the docstring gives the function a signature for
// inspect and help(); __doc__ still reads exactly the docstring.
std::string doc_with_signature(const Indicator& ind) {
    std::string text = std::string(ind.name) + "(";
    for (int i = 0; i < ind.n_params; ++i) {
        if (i) text += ", ";
        text += std::string(ind.params[i].name) + "=" + std::to_string(ind.params[i].default_value);
    }
    return text + ")\n--\n\n" + ind.doc;
}

}  // namespace

PYBIND11_MODULE(indicators, m) {
    KX_MODULE_OPTIONS;

    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("Factor") = py::module_::import("kestrium.ruva").attr("Factor");
    kx::import_public_names(m, "kestrium.rolling");
    kx::import_public_names(m, "kestrium.func");
    m.attr("AVEDEV") = py::module_::import("kestrium.rolling").attr("AVEDEV");

    py::list exports;
    for (const char* name : EXPORTS) exports.append(name);
    m.attr("__all__") = exports;

    // The shared leaves of the data fields: Factor hands out one leaf per field name per process.
    const std::pair<const char*, const char*> base_series[] = {
        {"CLOSE", "close"},     {"OPEN", "open"},  {"HIGH", "high"},
        {"LOW", "low"},         {"VOL", "volume"}, {"TURNOVER", "total_turnover"},
        {"CAPITAL", "capital"},
    };
    for (const auto& [name, field] : base_series) m.attr(name) = m.attr("Factor")(field);

    static const auto entries = make_entries(std::make_index_sequence<N_INDICATORS>{});
    py::object module_name = m.attr("__name__");
    for (std::size_t i = 0; i < N_INDICATORS; ++i) {
        const Indicator& ind = INDICATORS[i];
        if (ind.record) {
            py::list fields;
            for (int f = 0; f < ind.n_fields; ++f) fields.append(ind.fields[f]);
            // module= so the record types pickle and show under this module.
            m.attr(ind.record) = m.attr("namedtuple")(ind.record, fields, py::arg("module") = module_name);
        }
        METHOD_DOCS[i] = doc_with_signature(ind);
        METHODS[i] = PyMethodDef{ind.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i])),
                                 METH_VARARGS | METH_KEYWORDS, METHOD_DOCS[i].c_str()};
        m.attr(ind.name) = kx::steal_or_throw(PyCFunction_NewEx(&METHODS[i], m.ptr(), module_name.ptr()));
    }

    // The indicator table's names, in its order: the public lists (__all__, the stub) are checked against it.
    py::list operators;
    for (const Indicator& ind : INDICATORS) operators.append(ind.name);
    m.attr("_operators") = py::tuple(operators);
}
