// Per-operator time breakdown of a served model: each prepared step run
// on its own, in graph order, many times over.
#ifndef AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H
#define AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H

#include <string>

namespace awseg::bench {

// Prints the operators by decreasing median time, then the totals per
// operator type. False with a message on stderr when the model fails.
bool printOperatorProfile(const std::string& name, const std::string& path, int iterations);

} // namespace awseg::bench

#endif // AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H
