// Shared by the present and gamma passes: the staged slot, the 256-entry ramp
// (red, green, blue, unused; 10-bit values) and the fitted rectangle.
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2D slot_image;
layout(set = 0, binding = 1) uniform Ramp { uvec4 entries[256]; } ramp;
layout(push_constant) uniform Present {
  vec2 origin;
  vec2 scale;
  uvec2 slot_size;
  vec2 image_size;
} present;

// The ramp's 10-bit values for a colour, each channel looked up by its
// 8-bit index.
vec3 RampValues(vec3 colour) {
  uvec3 index = uvec3(clamp(colour, 0.0, 1.0) * 255.0 + 0.5);
  return vec3(ramp.entries[index.r].r, ramp.entries[index.g].g, ramp.entries[index.b].b);
}

vec3 ApplyRamp(vec3 colour) { return RampValues(colour) / 1023.0; }
