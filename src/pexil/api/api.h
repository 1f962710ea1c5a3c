// The device registration API client.
#pragma once
