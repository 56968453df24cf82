#version 450
// Spreads the picture (BGRA8, BC1 or BC7) over the viewport. The sampler takes the nearest
// texel, so at the picture's own size every pixel is exactly its texel.

layout(location = 0) in vec2 coordinate;
layout(location = 0) out vec4 colour;

layout(set = 0, binding = 8) uniform sampler2D picture;

void main() { colour = texture(picture, coordinate); }
