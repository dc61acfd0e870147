// SPDX-License-Identifier: MIT
// What the volume manager shows the floor above it (control/): the drive
// table and its folders, the drive's news, and a volume's facts, mount and
// release. control/ includes this header alone of volumes/.
#pragma once

#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_rules.h"
