// The built-in medical-research standard "medical-research/v1": the graph of a workspace that
// collects medical literature, diseases, treatments, clinical trials, patients and genes. It
// extends the generic standard and adds nothing but its definition.
#pragma once

#include "velmora/standards/base.h"

namespace velmora::standards {

class MedicalResearchV1 : public WorkspaceStandard {
 public:
  StandardDefinition get_default_definition() const override;
};

}  // namespace velmora::standards
