#pragma once

#include <string>

#include "plan/execution_plan.h"
#include "plugins/plugin_host.h"

namespace qv::driver {

// One line of the "--debug" step listing (without its line feed): the node,
// its step, where the implementation comes from and its entry points.
[[nodiscard]] std::string step_listing_line(const plan::PlanNode& node,
                                            const plugins::PluginHost& host);

// An address as 16 upper-case hexadecimal digits without prefix.
[[nodiscard]] std::string format_address(const void* address);

}  // namespace qv::driver
