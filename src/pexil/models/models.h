// Records of the device registration API.
#pragma once
