#pragma once
// Stands in for the mod runtime's plan identity: tests choose the text (empty
// = no plan active, the default).
#include <string>

void fake_mod_plan_set(const std::string& identity);
