#version 450
// Spreads the picture (BGRA8, BC1 or BC7) over the viewport. At the picture's own size the
// caller binds a nearest sampler, so every pixel is exactly its texel. Drawn larger, a linear
// sampler blends the four texels around each pixel. Drawn smaller, one pixel covers more than
// two texels in a direction: several linear taps spread evenly over the pixel's footprint are
// averaged, so that every texel adds to the pixel it falls in and a one-texel line or edge row
// is not skipped between two pixels.

layout(location = 0) in vec2 coordinate;
layout(location = 0) out vec4 colour;

layout(set = 0, binding = 8) uniform sampler2D picture;

// At most this many taps along each direction: enough for a picture four times the screen's size
// with every texel counted.
const int mostTaps = 4;

void main() {
  vec2 size = vec2(textureSize(picture, 0));
  // Texels per pixel in each direction; the coordinate changes linearly over the viewport.
  vec2 footprint = vec2(abs(dFdx(coordinate.x)), abs(dFdy(coordinate.y))) * size;
  ivec2 taps = clamp(ivec2(ceil(footprint * 0.5 - 0.001)), ivec2(1), ivec2(mostTaps));
  if (taps == ivec2(1)) {
    colour = textureLod(picture, coordinate, 0.0);
    return;
  }
  vec2 spacing = footprint / vec2(taps) / size;
  vec2 first = coordinate - 0.5 * footprint / size + 0.5 * spacing;
  vec4 sum = vec4(0.0);
  for (int y = 0; y < taps.y; ++y) {
    for (int x = 0; x < taps.x; ++x) sum += textureLod(picture, first + vec2(x, y) * spacing, 0.0);
  }
  colour = sum / float(taps.x * taps.y);
}
