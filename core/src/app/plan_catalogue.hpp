#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace cq {

// One subscription plan as the plans view lists it.
struct PricingPlan {
    std::string id;
    std::string name;
    std::uint32_t price_cents = 0;
    std::string currency;
    std::vector<std::string> features;

    bool operator==(const PricingPlan&) const = default;
};

// The two plans, free before pro, built afresh on every call.
std::vector<PricingPlan> plan_catalogue();

// {"id":…,"name":…,"price_cents":…,"currency":…,"features":[…]} in that key order.
Json write_pricing_plan(const PricingPlan& plan);
Json write_pricing_plan_features(const std::vector<std::string>& features);

// The answer of get_pricing_plans: the catalogue as a JSON array.
Json pricing_plans_json();

}  // namespace cq
