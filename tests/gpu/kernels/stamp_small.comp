#version 450
// Writes each thread's group and local index, so a wrong workgroup size shows.
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Out { uint values[]; };
void main() {
  uint at = gl_GlobalInvocationID.x;
  if (at < uint(values.length())) values[at] = gl_WorkGroupID.x * 100000u + gl_LocalInvocationID.x;
}
