// Applying one recorded pad input to the serial port's pads: the one way a
// frame of input reaches ports 0 and 1 from a record, so that a self-check
// replay feeds the guest exactly what the live frame gave it.
#include "devices/sio.h"
#include "state/selfcheck.h"

void netplay_apply_pad_record(int32_t index, const PadInputRecord* record) {
  if (!record || index < 0 || index > 1) return;
  // No multitap exists in this system, so DualShock features never need switching off here.
  pad_set_buttons(index, record->buttons);
  if (record->mode == 3) {
    pad_set_sticks(index, record->axis[0], 128, 128, 128);
    pad_set_negcon(index, record->axis[2], record->axis[3], record->axis[1]);
  } else {
    pad_set_sticks(index, record->axis[0], record->axis[1], record->axis[2], record->axis[3]);
    pad_set_negcon(index, 0, 0, 0);
  }
  pad_queue_type(index, record->mode > 3 ? 0 : record->mode);
}
