/*
 * Replaces the manifests repository with gMock methods, so tests can script its results and check
 * what is applied to a node.
 */
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "manifests/repository.h"

namespace norvane::testing {

class MockRepository : public manifests::Repository {
 public:
  // The extra parentheses around the labels parameter keep the comma inside std::map from
  // splitting it into two macro arguments.
  MOCK_METHOD(Status, ApplyLabels,
              (const std::string& node_name, (const std::map<std::string, std::string>& labels)),
              (override));
  MOCK_METHOD(Status, ApplyTaints, (const std::string& node_name, const std::vector<Taint>& taints),
              (override));
  MOCK_METHOD(Result<LabelsState>, GetLabels, (), (override));
  MOCK_METHOD(Result<TaintsState>, GetTaints, (), (override));
};

}  // namespace norvane::testing
