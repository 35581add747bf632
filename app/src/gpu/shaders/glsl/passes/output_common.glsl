// Shared by the output (scaling) passes: the pass input and its sampler.
layout(set = 0, binding = 0) uniform texture2D input_image;
layout(set = 0, binding = 1) uniform sampler input_sampler;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_colour;
vec4 Sample(vec2 uv) { return texture(sampler2D(input_image, input_sampler), uv); }
ivec2 InputSize() { return textureSize(sampler2D(input_image, input_sampler), 0); }
// One input texel, the coordinates clamped to the image.
vec3 Fetch(ivec2 p) { return texelFetch(sampler2D(input_image, input_sampler), clamp(p, ivec2(0), InputSize() - 1), 0).rgb; }
