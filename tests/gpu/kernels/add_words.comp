#version 450
// values[i] += step (bytes) * scale (constant 0, default 1).
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint scale = 1u;
layout(std430, set = 0, binding = 0) buffer Values { uint values[]; };
layout(push_constant) uniform Step { uint step; } bytes;
void main() {
  uint at = gl_GlobalInvocationID.x;
  if (at < uint(values.length())) values[at] += bytes.step * scale;
}
