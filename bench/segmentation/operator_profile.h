// Per-operator time breakdown of a served model: each prepared step run
// on its own, in graph order, many times over; and what the time is
// measured against: the models' multiply-adds and the peak rate of
// multiply-adds one core reaches on each kernel path.
#ifndef AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H
#define AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H

#include <string>

#include "kernel_path.h"

namespace awseg::bench {

// Multiply-adds of one float per second on this thread on `path`: the
// best of a few short runs of the path's own multiply-add loop, chains
// enough to keep every multiply-add unit busy where the registers allow.
double peakMultiplyAddsPerSecond(awcpu::KernelPath path);

// Multiply-adds of one inference of the model in the file (its
// convolutions, depthwise and transposed ones included), 0 when it cannot
// be read.
double modelMultiplyAdds(const std::string& path);

// Prints the steps by decreasing median time, each with its multiply-adds
// and its share of the path's peak, then the totals per operator type
// from a second build of the graph in which every convolution is a step of
// its own. False with a message on stderr when the model fails.
bool printOperatorProfile(const std::string& name, const std::string& path, int iterations);

} // namespace awseg::bench

#endif // AW_SEGMENTATION_BENCH_OPERATOR_PROFILE_H
