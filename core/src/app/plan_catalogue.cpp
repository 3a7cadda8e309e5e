/*
 * Builds the fixed catalogue of subscription plans and turns it into the JSON answer of
 * get_pricing_plans. pricing_plans_json calls plan_catalogue, which constructs the plans anew each
 * time. Each plan is then written through write_pricing_plan, which writes its feature list
 * through write_pricing_plan_features. Nothing is cached or shared between calls.
 */
#include "app/plan_catalogue.hpp"

namespace cq {

std::vector<PricingPlan> plan_catalogue() {
    return {
        PricingPlan{
            .id = "free",
            .name = "Free",
            .price_cents = 0,
            .currency = "eur",
            .features = {"2 análisis por día", "Diagnóstico E01–E50 con IA",
                         "Historial personal completo", "Dashboard de estadísticas",
                         "Regla cognitiva + micro-ejercicio"},
        },
        PricingPlan{
            .id = "pro",
            .name = "Pro",
            .price_cents = 499,
            .currency = "eur",
            .features = {"Análisis ilimitados", "Todo lo de Free",
                         "Análisis de sesión completa (3-5 clips)", "Export PDF del diagnóstico",
                         "Soporte prioritario", "Acceso anticipado a nuevas funciones"},
        },
    };
}

Json write_pricing_plan_features(const std::vector<std::string>& features) {
    Json out = Json::array();
    for (const auto& f : features) {
        out.push_back(f);
    }
    return out;
}

Json write_pricing_plan(const PricingPlan& plan) {
    Json out = Json::object();
    out["id"] = plan.id;
    out["name"] = plan.name;
    // price_cents counts hundredths of the currency unit, so 499 with "eur" is 4.99 euros and the
    // free plan's 0 is free.
    out["price_cents"] = plan.price_cents;
    out["currency"] = plan.currency;
    out["features"] = write_pricing_plan_features(plan.features);
    return out;
}

Json pricing_plans_json() {
    Json out = Json::array();
    for (const auto& plan : plan_catalogue()) {
        out.push_back(write_pricing_plan(plan));
    }
    return out;
}

}  // namespace cq
