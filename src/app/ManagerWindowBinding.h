#pragma once

#include "ManagerWindowPresenter.h"

#include <memory>

namespace varnel {

class ManagerViewModel;

// The window's presenter for the session model: it follows every change the model announces,
// and its controls call the model's operations. The model must outlive it.
std::unique_ptr<ManagerWindowPresenter> makeManagerWindowPresenter(ManagerViewModel& model);

// What the window shows of the model now.
ManagerWindowState managerWindowState(const ManagerViewModel& model);

} // namespace varnel
