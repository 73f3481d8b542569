// kestrium.ruva: data-field leaves, the process-wide leaf cache and the field namespaces.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "ruva_docs.hpp"

namespace py = pybind11;

namespace {

// Builds a Python module in which a data field is a leaf object that carries its name and fetches
// values only on request. Factor is the usual way to get a leaf: it looks the name up in the
// module's _factors dictionary and creates a _Factor on a miss, so repeated requests for one name
// share one object. The name tables feed make_namespace, which turns a table into a class whose
// attributes come from that same function. Order matters during initialisation, because
// make_namespace calls Factor, and Factor needs both _Factor and _factors on the module.
const char* const PRICING_FIELDS[] = {"open", "close", "high", "low", "volume", "total_turnover"};

// The data service's fundamental field names, spelt exactly as the service spells them.
const char* const FUNDAMENTAL_FIELDS[] = {
    "num_trades",
    "pe_ratio",
    "pb_ratio",
    "market_cap",
    "a_share_market_val",
    "a_share_market_val_2",
    "ev",
    "ev_2",
    "ev_to_ebit",
    "dividend_yield",
    "pe_ratio_1",
    "peg_ratio",
    "ps_ratio",
    "ebitda",
    "invested_capital",
    "fcff",
    "fcfe",
    "depreciation_and_amortization",
    "adjusted_return_on_equity_average",
    "annual_return_on_equity",
    "annual_return_on_asset",
    "annual_return_on_asset_net_profit",
    "debt_to_equity_ratio",
    "equity_to_debt_ratio",
    "equity_to_interest_bearing_debt",
    "inc_revenue",
    "du_asset_turnover_ratio",
    "earnings_per_share",
    "fully_diluted_earnings_per_share",
    "diluted_earnings_per_share",
    "adjusted_earnings_per_share",
    "adjusted_fully_diluted_earnings_per_share",
    "adjusted_diluted_earnings_per_share",
    "book_value_per_share",
    "operating_cash_flow_per_share",
    "operating_total_revenue_per_share",
    "operating_revenue_per_share",
    "capital_reserve_per_share",
    "earned_reserve_per_share",
    "undistributed_profit_per_share",
    "retained_earnings_per_share",
    "cash_flow_from_operations_per_share",
    "ebit_per_share",
    "free_cash_flow_company_per_share",
    "free_cash_flow_equity_per_share",
    "dividend_per_share",
    "return_on_equity",
    "return_on_equity_weighted_average",
    "return_on_equity_diluted",
    "adjusted_return_on_equity_weighted_average",
    "adjusted_return_on_equity_diluted",
    "return_on_asset",
    "return_on_asset_net_profit",
    "return_on_invested_capital",
    "net_profit_margin",
    "gross_profit_margin",
    "cost_to_sales",
    "net_profit_to_revenue",
    "profit_from_operation_to_revenue",
    "ebit_to_revenue",
    "expense_to_revenue",
    "operating_profit_to_profit_before_tax",
    "invesment_profit_to_profit_before_tax",
    "non_operating_profit_to_profit_before_tax",
    "income_tax_to_profit_before_tax",
    "adjusted_profit_to_total_profit",
    "debt_to_asset_ratio",
    "equity_multiplier",
    "current_asset_to_total_asset",
    "non_current_asset_to_total_asset",
    "interest_bearing_debt_to_capital",
    "current_debt_to_total_debt",
    "non_current_debt_to_total_debt",
    "current_ratio",
    "quick_ratio",
    "super_quick_ratio",
    "ebit_to_debt",
    "ocf_to_debt",
    "ocf_to_interest_bearing_debt",
    "ocf_to_current_ratio",
    "ocf_to_net_debt",
    "time_interest_earned_ratio",
    "account_payable_turnover_rate",
    "account_payable_turnover_days",
    "account_receivable_turnover_days",
    "inventory_turnover",
    "account_receivable_turnover_rate",
    "current_asset_turnover",
    "fixed_asset_turnover",
    "total_asset_turnover",
    "inc_earnings_per_share",
    "inc_diluted_earnings_per_share",
    "inc_operating_revenue",
    "inc_gross_profit",
    "inc_profit_before_tax",
    "inc_net_profit",
    "inc_adjusted_net_profit",
    "inc_cash_from_operations",
    "inc_return_on_equity",
    "inc_book_per_share",
    "inc_total_asset",
    "du_return_on_equity",
    "du_equity_multiplier",
    "du_profit_margin",
    "du_return_on_sales",
    "non_recurring_profit_and_loss",
    "adjusted_net_profit",
    "ebit",
    "working_capital",
    "net_working_capital",
    "retained_earnings",
    "interest_bearing_debt",
    "net_debt",
    "non_interest_bearing_current_debt",
    "non_interest_bearing_non_current_debt",
    "non_operating_net_profit",
    "other_operating_income",
    "inventory_shrinkage",
    "operating_expense",
    "investment_income",
    "subsidy_income",
    "pnl_adjustment",
    "profit_from_ma",
    "retained_profit_at_beginning",
    "profit_available_for_distribution",
    "statutory_welfare_reserve",
    "staff_incentive_welfare_reserve",
    "profit_available_for_owner_distribution",
    "preferred_stock_dividends",
    "ordinary_stock_dividends",
    "revenue",
    "operating_revenue",
    "sales_discount",
    "total_expense",
    "cost_of_goods_sold",
    "sales_tax",
    "gross_profit",
    "selling_expense",
    "ga_expense",
    "financing_expense",
    "exchange_gains_or_losses",
    "asset_depreciation",
    "profit_from_operation",
    "non_operating_revenue",
    "non_operating_expense",
    "disposal_loss_on_asset",
    "profit_before_tax",
    "income_tax",
    "unrealised_investment_losses",
    "income_tax_refund",
    "net_profit",
    "net_profit_parent_company",
    "enterprise_expansion_reserve",
    "other_surplus_reserve",
    "basic_earnings_per_share",
    "other_income",
    "total_income",
    "total_income_parent_company",
    "total_income_minority",
    "cash",
    "financial_asset_held_for_trading",
    "cash_equivalent",
    "bill_receivable",
    "devidend_receivable",
    "interest_receivable",
    "bad_debt_reserve",
    "prepayment",
    "subsidy_receivable",
    "prepaid_tax",
    "inventory",
    "deferred_expense",
    "contract_work",
    "long_term_debt_due_one_year",
    "non_current_debt_due_one_year",
    "other_current_assets",
    "current_assets",
    "financial_asset_available_for_sale",
    "financial_asset_hold_to_maturity",
    "real_estate_investment",
    "long_term_equity_investment",
    "long_term_receivables",
    "net_long_term_equity_investment",
    "engineer_material",
    "construction_in_progress",
    "fixed_asset_to_be_disposed",
    "capitalized_biological_assets",
    "oil_and_gas_assets",
    "intangible_assets",
    "impairment_intangible_assets",
    "goodwill",
    "long_term_deferred_expenses",
    "deferred_income_tax_assets",
    "other_non_current_assets",
    "non_current_assets",
    "total_assets",
    "short_term_loans",
    "financial_liabilities",
    "notes_payable",
    "accts_payable",
    "advance_from_customers",
    "proxy_sale_revenue",
    "payroll_payable",
    "dividend_payable",
    "tax_payable",
    "interest_payable",
    "other_fees_payable",
    "other_payable",
    "short_term_debt",
    "accrued_expense",
    "estimated_liabilities",
    "deferred_income",
    "other_current_liabilities",
    "current_liabilities",
    "long_term_loans",
    "bond_payable",
    "long_term_payable",
    "grants_received",
    "deferred_income_tax_liabilities",
    "other_non_current_liabilities",
    "non_current_liabilities",
    "total_liabilities",
    "paid_in_capital",
    "investment_refund",
    "capital_reserve",
    "surplus_reserve",
    "unrealised_investment_loss",
    "undistributed_profit",
    "equity_parent_company",
    "total_equity",
    "minority_interest",
    "total_equity_and_liabilities",
    "provision",
    "deferred_revenue",
    "current_investment",
    "current_investment_reserve",
    "net_current_investment",
    "accts_receivable",
    "other_accts_receivable",
    "net_accts_receivable",
    "other_receivables",
    "inventory_depreciation_reserve",
    "net_inventory",
    "long_term_debt_investment",
    "other_long_term_investment",
    "long_term_investment",
    "provision_long_term_investment",
    "net_long_term_debt_investment",
    "net_long_term_investment",
    "cost_fixed_assets",
    "accumulated_depreciation",
    "net_val_fixed_assets",
    "depreciation_reserve",
    "net_fixed_assets",
    "total_fixed_assets",
    "deferred_charges",
    "other_long_term_assets",
    "total_intangible_and_other_assets",
    "walfare_payable",
    "internal_accts_payable",
    "long_term_liabilities_due_one_year",
    "housing_revolving_funds",
    "other_long_term_liabilities",
    "long_term_liabilities",
    "statutory_reserve",
    "rental_cash",
    "refunds_of_vat",
    "refunds_of_other_taxes",
    "cash_paid_for_rental",
    "cash_received_from_disposal_of_investment",
    "cash_received_from_dividend",
    "cash_received_from_interest",
    "cash_paid_for_asset",
    "cash_received_from_equity_investors",
    "cash_received_from_debt_investors",
    "cash_received_from_sales_of_goods",
    "refunds_of_taxes",
    "cash_from_other_operating_activities",
    "cash_from_operating_activities",
    "cash_paid_for_goods_and_services",
    "cash_paid_for_employee",
    "cash_paid_for_taxes",
    "cash_paid_for_other_operation_activities",
    "cash_paid_for_operation_activities",
    "cash_flow_from_operating_activities",
    "cash_received_from_disposal_of_asset",
    "cash_received_from_other_investment_activities",
    "cash_received_from_investment_activities",
    "cash_paid_to_acquire_investment",
    "cash_paid_for_other_investment_activities",
    "cash_paid_for_investment_activities",
    "cash_flow_from_investing_activities",
    "cash_received_from_investors",
    "cash_received_from_financial_institution_borrows",
    "cash_received_from_other_financing_activities",
    "cash_received_from_financing_activities",
    "cash_paid_for_debt",
    "cash_paid_for_dividend_and_interest",
    "cash_paid_for_other_financing_activities",
    "cash_paid_to_financing_activities",
    "cash_flow_from_financing_activities",
    "capital",
};

using namespace ruva_docs;

// Builds a namespace class whose attributes are the cached leaves of `fields`, in order.
template <size_t N>
void make_namespace(py::module_& m, const char* class_name, const char* const (&fields)[N]) {
    // Going through the module's Factor function puts these leaves in the same cache as user
    // calls, so Pricing.close and Factor("close") are one object. Factor must already be
    // registered, or this lookup raises and the import fails.
    py::object factor = m.attr("Factor");
    py::dict ns;
    // Without this entry type() would take __module__ from the globals of whichever Python frame
    // is running, which during import is not this module.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = class_name;
    // Names become attributes exactly as spelt in the table, so a changed spelling there changes
    // the public interface. A name listed twice would just assign the same cached leaf again.
    for (const char* field : fields) ns[field] = factor(field);
    // Calling type with a name, a tuple of bases and a dictionary is the run-time form of a class
    // statement. Both type and object are wrapped as borrowed because no reference was taken for
    // them here; stealing would later release one that was never owned.
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
        class_name, py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type)), ns);
    m.attr(class_name) = cls;
}

}  // namespace

// Fills the module in dependency order: base class, leaf class with its methods, cache, Factor,
// then the namespaces that call it. An exception from any step makes the import fail.
PYBIND11_MODULE(ruva, m) {
    KX_MODULE_OPTIONS;
    // This import runs while the present module is still being set up, so code it triggers cannot
    // count on the names defined below.
    py::object ruva_factor = py::module_::import("kestrium.interface").attr("RuvaFactor");
    m.attr("RuvaFactor") = ruva_factor;
    // A star import brings in these three names; RuvaFactor, _Factor and _factors remain reachable
    // as attributes.
    m.attr("__all__") = py::list(py::make_tuple("Pricing", "Fundamentals", "Factor"));

    // Calling _Factor directly gives an object outside the cache. It still equals and hashes like
    // the cached leaf of that name, but an identity test between the two fails.
    py::object leaf = kx::make_class(m, "_Factor", py::make_tuple(ruva_factor));

    // The name is stored without a check of its type or spelling, so an unknown field is not
    // refused here. The other methods read it back each time, so rebinding it on a leaf already
    // used as a dictionary key would change its hash and lose the entry.
    kx::def_method(
        leaf, "__init__", [](py::object self, py::object name) { py::setattr(self, "name", name); }, py::arg("name"));

    // Hashing by name keeps this in step with __eq__: leaves that compare equal must hash alike to
    // work as dictionary keys. An unhashable name makes this raise.
    kx::def_method(leaf, "__hash__", [](py::object self) -> Py_ssize_t {
        Py_hash_t h = PyObject_Hash(self.attr("name").ptr());
        // The C API uses -1 to signal a failed hash. The second test confirms that an exception is
        // pending, because error_already_set must not be thrown without one.
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return h;
    });

    // The name is shown in its quoted form, so the leaf for close prints as Factor('close'), an
    // expression that yields the cached leaf again.
    kx::def_method(leaf, "__repr__", [](py::object self) { return kx::format("Factor({!r})", self.attr("name")); });

    kx::def_method(
        leaf, "get_series",
        [](py::object self, py::object data_source, py::object order_book_id, py::object end_date, py::object length) {
            // The leaf computes nothing itself. It slots its name in as the second argument, after
            // order_book_id, and returns the data source's answer unchanged.
            return data_source.attr("get_factor")(order_book_id, self.attr("name"), end_date, length);
        },
        py::arg("data_source"), py::arg("order_book_id"), py::arg("end_date"), py::arg("length"));

    // Equal only to another leaf of the same name; never a comparison node, never NotImplemented.
    py::handle leaf_handle = leaf;
    // The capture is a bare handle because an owning one would form a reference cycle, class to
    // method to class, through C++ memory that the garbage collector cannot see. It depends on the
    // class staying alive, which the module's _Factor attribute ensures.
    kx::def_method(leaf, "__eq__", [leaf_handle](py::object self, py::object other) -> py::object {
        // Instances of subclasses pass this test. Returning a plain False for other types means
        // Python does not go on to try the other operand's reflected comparison.
        if (!py::isinstance(other, leaf_handle)) return py::bool_(false);
        // The names' own == decides, with the other leaf's name on the left, and its result object
        // is passed on as it is. The call returns a new reference or null with an exception set,
        // hence the check and then the steal.
        PyObject* result = PyObject_RichCompare(other.attr("name").ptr(), self.attr("name").ptr(), Py_EQ);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });

    // The cache holds strong references and nothing in this module removes entries, so a leaf
    // lives at least as long as its entry. It must exist before make_namespace makes the first
    // Factor call.
    m.attr("_factors") = py::dict();

    // Returns the stored leaf for a name, or creates and stores one. After import Factor("close")
    // is a hit, because building Pricing already added that key, while a new private name misses
    // once and then hits. The argument is positional only, so Factor(name="close") raises
    // TypeError.
    m.def(
        "Factor",
        [m](py::object name) mutable -> py::object {
            // The dictionary and the class are looked up on the module at each call, so putting
            // another dict in _factors takes effect at once.
            py::dict cache = m.attr("_factors");
            // The result is a borrowed reference, so a hit is wrapped with a count of its own
            // before it is returned.
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), name.ptr());
            if (hit) return py::reinterpret_borrow<py::object>(hit);
            // Null means either a missing key or a failed lookup, and only the pending exception
            // tells them apart. Factor([]) stops here with TypeError, since a list has no hash.
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object created = m.attr("_Factor")(name);
            // Storing comes after construction, so a constructor that raises leaves no entry
            // behind.
            cache[name] = created;
            return created;
        },
        py::arg("name"), py::pos_only(), kx::doc("Factor(name, /)", FACTOR_DOC));

    // These calls come last because they run Factor for each listed name; Pricing alone adds six
    // entries to the cache during import.
    make_namespace(m, "Pricing", PRICING_FIELDS);
    make_namespace(m, "Fundamentals", FUNDAMENTAL_FIELDS);
}
