#extension GL_EXT_samplerless_texture_functions : require
// Which sample to read (-1: the smallest depth of all samples) and how many there are.
layout(push_constant) uniform Resolve {
  int sample_index;
  int sample_count;
} resolve;
layout(location = 0) out vec4 out_value;
