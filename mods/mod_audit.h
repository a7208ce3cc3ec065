#pragma once
// Audit of native mod plug-ins: which plug-in ids the manifests declare.
#include <string>
#include <vector>

struct ModAuditResult {
  size_t manifests = 0;
  std::vector<std::string> declared_ids;  // distinct
  std::vector<std::string> errors;        // in the order found
};

ModAuditResult mod_audit_plugins(const std::vector<std::string>& folders);
std::vector<std::string> mod_plugin_registered_ids();
