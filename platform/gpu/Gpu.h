// The GPU layer in one include.
#pragma once

#include "platform/gpu/Buffer.h"
#include "platform/gpu/CommandBuffer.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/Library.h"
#include "platform/gpu/Pipeline.h"
#include "platform/gpu/Swapchain.h"
#include "platform/gpu/Texture.h"
